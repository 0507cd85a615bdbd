/*
 * Reads the program's TOML configuration, lays it over the built-in defaults and checks the
 * outcome. Load finds the path, reads the file and hands the text to decodeInto, which runs
 * checkBytes before the parser and then stores each known key through the pointers that sectionsOf
 * sets up. checkValues runs last, on the merged values, so that a bad default and a bad setting
 * are caught alike. Keys walks the same sectionsOf table over a default Config to list the keys
 * with their types and defaults. Errors come back as text in a Status or Result, and Load returns
 * no half-filled Config.
 */
#include "vconfig/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <strings.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>
#include <vector>

namespace vopa::vconfig {
namespace {

std::string typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    // Dates, times and date-times share one word in the error messages.
    default: return "datetime";
  }
}

// A field a key can decode into.
struct FieldRef {
  const char* key;
  // One of str, num and list is set in each entry. decodeInto tests list, then str, and writes
  // through num when both are null, so an entry with none of them would crash it.
  std::string* str = nullptr;
  int64_t* num = nullptr;
  const char* description = "";
  std::vector<std::string>* list = nullptr;  // an array of strings
};
// The name as spelled here is the one error messages show, whatever case the file uses.
struct SectionRef {
  const char* name;
  std::vector<FieldRef> fields;
};

// The one table of sections and keys: decoding and the key list both use it.
std::vector<SectionRef> sectionsOf(Config& cfg) {
  // The pointers lead into `cfg`, which must outlive the returned table. Entries are filled by
  // position, so a new key has to keep the order key, str, num, description, list. Keys lists them
  // in this order.
  return {
      {"iscsi",
       {{"targetName", &cfg.ISCSI.TargetName, nullptr, "IQN of the target serving hosts without CHAP credentials."},
        {"chapTargetName", &cfg.ISCSI.ChapTargetName, nullptr,
         "IQN of the target serving hosts with CHAP credentials (authentication switched on)."},
        {"targetcliTimeout", nullptr, &cfg.ISCSI.TargetcliTimeout,
         "Seconds one targetcli run may take before it is killed (1 to 3600)."},
        {"batchApplier", &cfg.ISCSI.BatchApplier, nullptr,
         "Program that applies the lines of each command and each batch of a rebuild in one process "
         "instead of a targetcli run "
         "(absolute path; run only while owned by root and writable by no one else; empty: targetcli only)."},
        {"savedConfigFile", &cfg.ISCSI.SavedConfigFile, nullptr,
         "The saved target configuration the boot restores (absolute path); read to tell what the next boot "
         "restores when a save fails."}}},
      {"log",
       {{"level", &cfg.Log.Level, nullptr, "panic, fatal, error, warn (warning), info, debug or trace."},
        {"filePath", &cfg.Log.FilePath, nullptr, "Log file, appended to; empty discards the log."}}},
      {"nas", {{"edataPath", &cfg.NAS.EDataPath, nullptr, "XFS mount point holding the safe boxes' cipher directories."}}},
      {"database",
       {{"dbPath", &cfg.Database.DBPath, nullptr, "The database; empty means the default."},
        {"lockTimeout", nullptr, &cfg.Database.LockTimeout,
         "Seconds a state-changing command waits for the appliance lock (0 to 86400)."}}},
      {"Algorithm",
       {{"EncryptionAlgorithm", &cfg.Algorithm.EncryptionAlgorithm, nullptr,
         "Algorithm of a new volume when volume create has no -a: zorp-bexa, hwac, fenu-cbc, fenu-ecb, sm4 or aes256."},
        {"KeyLength", nullptr, &cfg.Algorithm.KeyLength,
         "Length of a safe-box key in hexadecimal characters (8 to 4096)."},
        {"HSMAddress", &cfg.Algorithm.HSMAddress, nullptr, "Address (host:port) of the hardware security module."},
        {"HSMKeyIndex", nullptr, &cfg.Algorithm.HSMKeyIndex, "Key index passed to the HSM key tool."}}},
      {"backup",
       {{"recipients", nullptr, nullptr,
         "age X25519 recipients (public keys, age1...) a backup is encrypted to when vopa backup names none; "
         "empty: a plain copy.",
         &cfg.Backup.Recipients}}},
      {"version", {{"version", &cfg.Version.Version, nullptr, "Printed by vopa -v."}}},
  };
}

// Exact name first, then the same name without regard to case.
template <class Named, class NameOf>
const Named* matchName(const std::vector<Named>& items, std::string_view key, NameOf nameOf) {
  // The exact pass runs over the whole list first, so an exact name further down wins over an
  // earlier one that differs in case. The pointer returned leads into `items`, and null means no
  // match.
  for (const auto& it : items)
    if (key == nameOf(it)) return &it;
  for (const auto& it : items) {
    std::string_view n = nameOf(it);
    // The sizes are compared first because strncasecmp looks at n.size() characters only: without
    // that test the key "levels" would match "level".
    if (n.size() == key.size() && strncasecmp(n.data(), key.data(), n.size()) == 0) return &it;
  }
  return nullptr;
}

// Gives source:line:column, the same form checkBytes and the parse errors use.
std::string location(const toml::node& n, const std::string& source) {
  const auto& src = n.source();
  return source + ":" + std::to_string(src.begin.line) + ":" + std::to_string(src.begin.column);
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is not a
// well-formed one (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  // The range allowed for the second byte; some lead bytes narrow it below, while later bytes
  // always take the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 80 80 would be an overlong form, so the second byte starts at A0.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would be the surrogate U+D800, so the second byte ends at 9F.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same limits for four bytes: F0 80 would begin an overlong form, and F4 90 80 80 would be
    // U+110000, one past the last code point.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  // A sequence cut off by the end of the text is refused here, before the bytes after it are read.
  if (i + n > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// TOML allows non-ASCII text only inside strings and comments, and the
// parser reaches undefined behaviour on any other (a combining mark where a
// key is expected), so such bytes are refused before it runs. The scan
// follows strings and comments just far enough to know where they end.
Status checkBytes(std::string_view text, const std::string& sourceName) {
  size_t line = 1, col = 1;
  auto fail = [&](const char* what) {
    return FailText(fmt::format("toml: {}:{}:{}: {}", sourceName, line, col, what));
  };
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  size_t i = 0;
  // The mark is skipped before the loop, where it would count as a non-ASCII character in code.
  // Line and column stay at 1.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // a byte-order mark the parser skips itself
  auto startsAt = [&](size_t k, std::string_view s) { return text.compare(k, s.size(), s) == 0; };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8SequenceLength(text, i);
    if (n == 0) return fail("invalid UTF-8 sequence");
    if (c >= 0x80 && in == In::Code) return fail("non-ASCII character outside a string or comment");
    size_t step = n;
    switch (in) {
      case In::Code:
        // The triple quotes are tested before the single ones; otherwise a multi-line string would
        // be taken for an empty string followed by the start of another.
        if (c == '#') in = In::Comment;
        else if (startsAt(i, "\"\"\"")) in = In::MultiBasic, step = 3;
        else if (startsAt(i, "'''")) in = In::MultiLiteral, step = 3;
        else if (c == '"') in = In::Basic;
        else if (c == '\'') in = In::Literal;
        break;
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. A non-ASCII character after it is left for the next round, where its whole
        // sequence is checked. A line break also ends the state, since a basic string cannot span
        // lines.
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) step = 2;
        else if (c == '"' || c == '\n') in = In::Code;
        break;
      case In::Literal:
        // Literal strings have no escapes: a backslash before the closing quote changes nothing.
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) step = 2;
        else if (startsAt(i, "\"\"\"")) {
          // TOML lets one or two quotes stand directly before the closing three, so a run of up to
          // five is taken whole. With four quotes and a step of 3, the last one would seem to open
          // a new string and the code after it would be scanned as text.
          step = 3;
          while (step < 5 && i + step < text.size() && text[i + step] == '"') ++step;  // quotes before the end
          in = In::Code;
        }
        break;
      case In::MultiLiteral:
        if (startsAt(i, "'''")) {
          step = 3;
          while (step < 5 && i + step < text.size() && text[i + step] == '\'') ++step;
          in = In::Code;
        }
        break;
    }
    // Every byte of the step is looked at, as an escape may include a line break. Continuation
    // bytes do not move the column, so columns count characters: in a = "é" ü the refused ü is at
    // column 9, though it is the tenth byte.
    for (size_t k = 0; k < step && i + k < text.size(); ++k) {
      if (text[i + k] == '\n') {
        ++line;
        col = 1;
      } else if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ++col;
      }
    }
    i += step;
  }
  return {};
}

// A target name goes into targetcli scripts line by line: it must be one IQN
// the kernel target accepts (no blanks, no underscore, no line breaks).
// The value as the message shows it: control characters written as \xNN.
std::string shown(const std::string& v) {
  // A line break in the value comes out as \x0a, which keeps the message on one line. Bytes from
  // 0x80 up pass unchanged, so Chinese text stays readable.
  std::string out = "\"";
  for (char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      out += fmt::format("\\x{:02x}", u);
    else
      out += ch;
  }
  return out + "\"";
}

bool validTargetIQN(const std::string& name) {
  // Takes iqn., a year and a month from 01 to 12, a dotted name whose labels neither begin nor end
  // with a hyphen, and an optional part after a colon: iqn.2024-01.com.example:disk1 passes,
  // iqn.2024-13.com.example does not. Letters may be in either case.
  static const RE2 re(R"((?i)iqn\.[0-9]{4}-(0[1-9]|1[0-2])\.[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:[a-z0-9.:-]+)?)");
  return name.size() <= 223 && RE2::FullMatch(name, re);
}

}  // namespace

std::string Config::DBPath() const { return Database.DBPath.empty() ? kDefaultDBPath : Database.DBPath; }

std::string getConfigPath() {
  const char* env = std::getenv("VOPA_CONFIG");
  // A variable that is set but empty counts as not set.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultConfigPath;
}

Status decodeInto(Config& cfg, const std::string& text, const std::string& sourceName) {
  if (auto s = checkBytes(text, sourceName); !s) return s;
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return FailText("toml: " + sourceName + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) + ": " +
                    std::string(e.description()));
  }
  // Values are written straight into `cfg` as they are met, so a failure further on leaves the
  // earlier ones changed. A caller must drop `cfg` when the Status is an error, as Load does.
  const std::vector<SectionRef> sections = sectionsOf(cfg);
  for (const auto& [key, node] : root) {
    const SectionRef* sec = matchName(sections, key.str(), [](const SectionRef& s) { return std::string_view(s.name); });
    if (sec == nullptr) continue;  // unknown sections are ignored
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr)
      return FailText("toml: " + location(node, sourceName) + ": cannot decode " + typeName(node.type()) +
                      " into section " + sec->name);
    for (const auto& [fkey, fnode] : *tbl) {
      // Two keys that differ only in case reach the same field, and the one visited later
      // overwrites the other.
      const FieldRef* f = matchName(sec->fields, fkey.str(), [](const FieldRef& r) { return std::string_view(r.key); });
      if (f == nullptr) continue;  // unknown keys are ignored
      const std::string where = std::string(sec->name) + "." + f->key;
      if (f->list != nullptr) {
        const toml::array* arr = fnode.as_array();
        if (arr == nullptr)
          return FailText("toml: " + location(fnode, sourceName) + ": cannot decode " + typeName(fnode.type()) +
                          " into array field " + where);
        // The file's array replaces the default list and is not added to it; an empty array
        // therefore clears it.
        f->list->clear();
        for (const auto& item : *arr) {
          // value_exact converts nothing: a number in the array is an error and does not become
          // text.
          auto v = item.value_exact<std::string>();
          if (!v)
            return FailText("toml: " + location(item, sourceName) + ": cannot decode " + typeName(item.type()) +
                            " into string element of " + where);
          f->list->push_back(*v);
        }
        continue;
      }
      if (f->str != nullptr) {
        if (auto v = fnode.value_exact<std::string>()) {
          *f->str = *v;
          continue;
        }
        return FailText("toml: " + location(fnode, sourceName) + ": cannot decode " + typeName(fnode.type()) +
                        " into string field " + where);
      }
      // Only a TOML integer will do: 30.0 and "30" are both refused for a number field.
      if (auto v = fnode.value_exact<int64_t>()) {
        *f->num = *v;
        continue;
      }
      return FailText("toml: " + location(fnode, sourceName) + ": cannot decode " + typeName(fnode.type()) +
                      " into integer field " + where);
    }
  }
  return {};
}

Result<Config> Load() {
  Config cfg;
  const std::string path = getConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Returned without checkValues, which runs only once a file has been read.
    if (errno == ENOENT) return cfg;  // no file: built-in defaults
    return FailText("stat " + path + ": " + std::strerror(errno));
  }
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // told apart here with a clear message.
  if (S_ISDIR(st.st_mode)) return FailText("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return FailText("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return FailText("read " + path + ": " + std::strerror(errno));
  if (auto st2 = decodeInto(cfg, ss.str(), path); !st2) return Fail(st2.error());
  // Must follow the decoding: some checks compare two settings, and either may come from the file
  // or from the defaults.
  if (auto st3 = checkValues(cfg); !st3) return Fail(st3.error());
  return cfg;
}

Status checkValues(const Config& cfg) {
  const auto bad = [](const char* key, const std::string& why) {
    return FailText(fmt::format("配置项 {} 无效: {}", key, why));
  };
  // Both limits are allowed values. The checks run in order and the first failure is the one
  // reported.
  if (cfg.Algorithm.KeyLength < kMinKeyLength || cfg.Algorithm.KeyLength > kMaxKeyLength)
    return bad("Algorithm.KeyLength",
               fmt::format("{} 不在 {} 到 {} 之间", cfg.Algorithm.KeyLength, kMinKeyLength, kMaxKeyLength));
  if (!validTargetIQN(cfg.ISCSI.TargetName))
    return bad("iscsi.targetName", shown(cfg.ISCSI.TargetName) + " 不是有效的 iSCSI IQN");
  if (!validTargetIQN(cfg.ISCSI.ChapTargetName))
    return bad("iscsi.chapTargetName", shown(cfg.ISCSI.ChapTargetName) + " 不是有效的 iSCSI IQN");
  // IQNs are accepted in either case, so two names that differ only in case count as the same
  // target.
  if (strcasecmp(cfg.ISCSI.TargetName.c_str(), cfg.ISCSI.ChapTargetName.c_str()) == 0)
    return bad("iscsi.chapTargetName", "不能与 iscsi.targetName 相同");
  if (cfg.ISCSI.TargetcliTimeout < 1 || cfg.ISCSI.TargetcliTimeout > kMaxTargetcliTimeout)
    return bad("iscsi.targetcliTimeout",
               fmt::format("{} 不在 1 到 {} 之间（秒）", cfg.ISCSI.TargetcliTimeout, kMaxTargetcliTimeout));
  // Empty is allowed and means that no such program is used; savedConfigFile below has no such
  // exception, and an empty path is refused there.
  if (!cfg.ISCSI.BatchApplier.empty() && !cfg.ISCSI.BatchApplier.starts_with('/'))
    return bad("iscsi.batchApplier", shown(cfg.ISCSI.BatchApplier) + " 不是绝对路径");
  // Not echoed: a private identity pasted by mistake must not be shown.
  for (size_t i = 0; i < cfg.Backup.Recipients.size(); ++i)
    if (!IsAgeRecipient(cfg.Backup.Recipients[i]))
      return bad("backup.recipients", fmt::format("第 {} 项不是 age X25519 接收者 (age1...)", i + 1));
  if (!cfg.ISCSI.SavedConfigFile.starts_with('/'))
    return bad("iscsi.savedConfigFile", shown(cfg.ISCSI.SavedConfigFile) + " 不是绝对路径");
  if (cfg.Database.LockTimeout < 0 || cfg.Database.LockTimeout > kMaxLockTimeout)
    return bad("database.lockTimeout",
               fmt::format("{} 不在 0 到 {} 之间（秒）", cfg.Database.LockTimeout, kMaxLockTimeout));
  return {};
}

bool IsAgeRecipient(const std::string& text) {
  // The set leaves out 1, b, i and o, and the whole text must be 62 characters long: age1 and 58
  // more. Upper case does not match, and only the form is tested, not the checksum.
  static const RE2 re("age1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{58}");
  return RE2::FullMatch(text, re);
}

std::vector<KeyInfo> Keys() {
  // A freshly built Config holds the defaults, so the list shows the same values Load starts from.
  Config defaults;
  std::vector<KeyInfo> out;
  for (const auto& sec : sectionsOf(defaults))
    for (const auto& f : sec.fields) {
      // A list has neither str nor num, so it must be handled before the line below, which would
      // read through a null num.
      if (f.list != nullptr) {
        out.push_back({sec.name, f.key, "array", "[]", f.description});
        continue;
      }
      out.push_back({sec.name, f.key, f.str ? "string" : "integer", f.str ? *f.str : std::to_string(*f.num),
                     f.description});
    }
  return out;
}

}  // namespace vopa::vconfig
