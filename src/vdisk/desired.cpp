// The desired-state file: YAML through libyaml's document loader (a C
// library: nothing to catch), walked to a fixed depth, so aliases cannot
// make the walk grow.
#include "vdisk/desired.h"

#include <re2/re2.h>
#include <yaml.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vopa::vdisk {
namespace {

using verror::Kind;

// Shape errors all pass through here, so a caller sees Kind::Invalid for each of them.
Error invalid(std::string text) { return verror::ErrParam.WrapMsg("配置文件格式错误: " + std::move(text)).As(Kind::Invalid); }

// Owns the libyaml tree. `loaded` is set only after a successful load, so the destructor never
// deletes a tree that was not filled. Node pointers lead into `doc` and die with it; pass it by
// reference, since a copy would free the same nodes twice.
struct Document {
  yaml_document_t doc{};
  bool loaded = false;
  ~Document() {
    if (loaded) yaml_document_delete(&doc);
  }
  // libyaml numbers nodes from 1 and gives null for an id out of range, hence the null checks in
  // the callers.
  yaml_node_t* node(int i) { return yaml_document_get_node(&doc, i); }
};

// The node must already be known to be a scalar, as `data` is a union. The stored length is used,
// so an embedded NUL does not cut the text short.
std::string scalar(const yaml_node_t* n) {
  return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
}

// Calls `field(key, value)` for each pair of mapping `n`; a key that is not
// text, or given twice, is refused.
Status eachPair(Document& d, yaml_node_t* n, const std::string& where,
                const std::function<Status(const std::string&, yaml_node_t*)>& field) {
  if (n == nullptr || n->type != YAML_MAPPING_NODE) return Fail(invalid(fmt::format("{} 应为映射 (键: 值)", where)));
  // libyaml's loader keeps repeated keys as separate pairs, so they have to be caught here. Keys
  // compare by their text: name and "name" are the same key.
  std::set<std::string> seen;
  for (auto* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
    yaml_node_t* k = d.node(p->key);
    if (k == nullptr || k->type != YAML_SCALAR_NODE) return Fail(invalid(fmt::format("{} 的键应为文本", where)));
    const std::string key = scalar(k);
    if (!seen.insert(key).second) return Fail(invalid(fmt::format("{}.{} 重复", where, key)));
    if (auto st = field(key, d.node(p->value)); !st) return st;
  }
  return {};
}

// Tags and quoting are not looked at: 123 or true comes back as the characters written. A key with
// nothing after its colon gives an empty string, not an error.
Result<std::string> text(yaml_node_t* n, const std::string& where) {
  if (n == nullptr || n->type != YAML_SCALAR_NODE) return Fail(invalid(fmt::format("{} 应为文本", where)));
  return scalar(n);
}

// Each entry of the list `n` (absent or null: none) as a mapping of the
// given text fields; `required` ones must be there.
Status eachEntry(Document& d, yaml_node_t* n, const std::string& list, const std::vector<std::string>& fields,
                 const std::set<std::string>& required,
                 const std::function<void(std::map<std::string, std::string>&)>& take) {
  // The loader leaves a null as a plain scalar, so it is recognised by its spelling: a bare
  // `hosts:`, `hosts: ~` and `hosts: null` all mean no entries.
  if (n->type == YAML_SCALAR_NODE && (scalar(n).empty() || scalar(n) == "~" || scalar(n) == "null")) return {};
  if (n->type != YAML_SEQUENCE_NODE) return Fail(invalid(fmt::format("{} 应为列表", list)));
  int i = 0;
  // `i` counts from zero and only serves the messages: the third host's IQN is reported as
  // hosts[2].iqn.
  for (auto* it = n->data.sequence.items.start; it < n->data.sequence.items.top; ++it, ++i) {
    const std::string where = fmt::format("{}[{}]", list, i);
    std::map<std::string, std::string> values;
    auto st = eachPair(d, d.node(*it), where, [&](const std::string& key, yaml_node_t* v) -> Status {
      if (std::find(fields.begin(), fields.end(), key) == fields.end())
        return Fail(invalid(fmt::format("{} 中未知的键 {} (可用: {})", where, key, fmt::join(fields, ", "))));
      auto t = text(v, where + "." + key);
      if (!t) return Fail(t.error());
      values[key] = std::move(*t);
      return {};
    });
    if (!st) return st;
    // Only the key's presence is tested, after the whole entry is read, so the order of keys
    // within an entry does not matter.
    for (const auto& r : required)
      if (!values.count(r)) return Fail(invalid(fmt::format("{} 缺少 {}", where, r)));
    // Passed as a mutable map because the callers read it with operator[], which turns an optional
    // field that was left out into an empty string.
    take(values);
  }
  return {};
}

// A scalar in double quotes, with the escapes YAML and JSON share.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 character are 0x80 and up,
        // would compare as negative, and would be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<DesiredState> ParseDesiredState(std::string_view in) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return FailText("初始化 YAML 解析器失败");
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  // The parser reads from the caller's buffer without copying it, so `in` must stay valid until
  // the last load below.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  Document d;
  if (!yaml_parser_load(&parser, &d.doc)) {
    // libyaml's marks count from zero, editors from one. `problem` can be null, for instance when
    // memory runs out.
    return Fail(invalid(fmt::format("第 {} 行第 {} 列: {}", parser.problem_mark.line + 1, parser.problem_mark.column + 1,
                                    parser.problem ? parser.problem : "无法解析")));
  }
  d.loaded = true;
  yaml_node_t* root = yaml_document_get_root_node(&d.doc);
  // An empty or comment-only file loads successfully, just without a root node.
  if (root == nullptr) return Fail(invalid("文件为空"));
  // A second document in the same file would be silently ignored.
  {
    yaml_document_t next;
    // At the end of the stream a load still succeeds and yields a document without a root, which
    // is how "nothing more" is told from a second document. That document is deleted in both
    // cases.
    if (!yaml_parser_load(&parser, &next)) return Fail(invalid("文件末尾无法解析"));
    const bool more = yaml_document_get_root_node(&next) != nullptr;
    yaml_document_delete(&next);
    if (more) return Fail(invalid("文件只能包含一个文档"));
  }

  DesiredState out;
  // Each section is optional and may come in any order; one left out leaves its list empty.
  auto st = eachPair(d, root, "文件", [&](const std::string& key, yaml_node_t* v) -> Status {
    if (key == "volumes")
      return eachEntry(d, v, key, {"name", "device", "algorithm"}, {"name", "device"}, [&](auto& f) {
        out.volumes.push_back({f["name"], f["device"], f["algorithm"]});
      });
    if (key == "hosts")
      return eachEntry(d, v, key, {"name", "iqn", "chap_username"}, {"name", "iqn"}, [&](auto& f) {
        out.hosts.push_back({f["name"], f["iqn"], f["chap_username"]});
      });
    if (key == "mappings")
      return eachEntry(d, v, key, {"volume", "host"}, {"volume", "host"},
                       [&](auto& f) { out.mappings.push_back({f["volume"], f["host"]}); });
    return Fail(invalid(fmt::format("未知的键 {} (可用: volumes, hosts, mappings)", key)));
  });
  if (!st) return Fail(st.error());

  // Each object once: the file says what one object must be, not two things.
  std::set<std::string> seen;
  // The set is cleared between passes, so a volume and a host may share a name.
  for (const auto& v : out.volumes)
    if (!seen.insert(v.name).second) return Fail(invalid(fmt::format("加密卷 {} 出现多次", v.name)));
  seen.clear();
  // Devices are compared as the text written; no path is resolved here.
  for (const auto& v : out.volumes)
    if (!seen.insert(v.device).second) return Fail(invalid(fmt::format("设备 {} 出现多次", v.device)));
  seen.clear();
  for (const auto& h : out.hosts)
    if (!seen.insert(h.name).second) return Fail(invalid(fmt::format("主机 {} 出现多次", h.name)));
  seen.clear();
  // Keyed by volume alone: v1 to h1 plus v1 to h2 is refused, while v1 and v2 may both go to h1.
  // Whether the named volume and host are listed is not checked here.
  for (const auto& m : out.mappings)
    if (!seen.insert(m.volume).second) return Fail(invalid(fmt::format("加密卷 {} 的映射出现多次", m.volume)));
  return out;
}

std::string DesiredStateYaml(const DesiredState& s) {
  std::string out;
  out += s.volumes.empty() ? "volumes: []\n" : "volumes:\n";
  for (const auto& v : s.volumes) {
    out += fmt::format("  - name: {}\n    device: {}\n", quoted(v.name), quoted(v.device));
    // Left out when empty; the parser turns the missing key back into an empty string, so the
    // round trip holds.
    if (!v.algorithm.empty()) out += fmt::format("    algorithm: {}\n", quoted(v.algorithm));
  }
  out += s.hosts.empty() ? "hosts: []\n" : "hosts:\n";
  for (const auto& h : s.hosts) {
    out += fmt::format("  - name: {}\n    iqn: {}\n", quoted(h.name), quoted(h.iqn));
    if (!h.chapUser.empty()) out += fmt::format("    chap_username: {}\n", quoted(h.chapUser));
  }
  out += s.mappings.empty() ? "mappings: []\n" : "mappings:\n";
  for (const auto& m : s.mappings)
    out += fmt::format("  - volume: {}\n    host: {}\n", quoted(m.volume), quoted(m.host));
  return out;
}

Result<std::map<std::string, utils::Secret>> ParseSecrets(const utils::Secret& text) {
  static const RE2 blank(R"(\s*(#.*)?)");
  // The password is double-quoted, single-quoted or bare. Quoted forms know no escapes and refuse
  // a backslash; a password with spaces needs quotes. `web1: "a b" # x` gives host web1 and
  // password a b.
  static const RE2 entry(R"re(\s*([A-Za-z0-9._-]+)\s*:\s*(?:"([^"\\]*)"|'([^'\\]*)'|([^\s"'#]+))\s*(#.*)?)re");
  std::map<std::string, utils::Secret> out;
  std::string_view rest = text.view();
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // With no newline left, `line` took the whole remainder and `rest` becomes empty, so the last
    // line needs no line end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (RE2::FullMatch(line, blank)) continue;
    // These are views into `text`, so matching puts no password into an ordinary string; the first
    // copy made is the Secret below.
    re2::StringPiece name, dq, sq, plain;
    if (!RE2::FullMatch(line, entry, &name, &dq, &sq, &plain))
      return Fail(invalid(fmt::format("密钥文件第 {} 行应为 \"主机名: 密码\"", lineNo)));
    const std::string host(name);
    if (out.count(host)) return Fail(invalid(fmt::format("密钥文件中主机 {} 出现多次", host)));
    // Groups of the alternatives that did not match come back empty, so the one with content is
    // the password.
    const re2::StringPiece pw = !dq.empty() ? dq : !sq.empty() ? sq : plain;
    out[host] = utils::Secret(std::string_view(pw.data(), pw.size()));
  }
  return out;
}

}  // namespace vopa::vdisk
