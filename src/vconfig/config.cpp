#include "vconfig/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <strings.h>
#include <toml++/toml.h>
#include <vector>

namespace vopa::vconfig {
namespace {

Config& record() {
  static Config cfg;
  return cfg;
}

std::string typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    default: return "datetime";
  }
}

// A field a key can decode into.
struct FieldRef {
  const char* key;
  std::string* str = nullptr;
  int64_t* num = nullptr;
};
struct SectionRef {
  const char* name;
  std::vector<FieldRef> fields;
};

// Exact name first, then the same name without regard to case.
template <class Named, class NameOf>
const Named* matchName(const std::vector<Named>& items, std::string_view key, NameOf nameOf) {
  for (const auto& it : items)
    if (key == nameOf(it)) return &it;
  for (const auto& it : items) {
    std::string_view n = nameOf(it);
    if (n.size() == key.size() && strncasecmp(n.data(), key.data(), n.size()) == 0) return &it;
  }
  return nullptr;
}

std::string location(const toml::node& n, const std::string& source) {
  const auto& src = n.source();
  return source + ":" + std::to_string(src.begin.line) + ":" + std::to_string(src.begin.column);
}

}  // namespace

std::string Config::DBPath() const { return Database.DBPath.empty() ? kDefaultDBPath : Database.DBPath; }

std::string getConfigPath() {
  const char* env = std::getenv("VOPA_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultConfigPath;
}

Status decodeInto(Config& cfg, const std::string& text, const std::string& sourceName) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return FailText("toml: " + sourceName + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) + ": " +
                    std::string(e.description()));
  }
  const std::vector<SectionRef> sections = {
      {"iscsi", {{"targetName", &cfg.ISCSI.TargetName}, {"chapTargetName", &cfg.ISCSI.ChapTargetName}}},
      {"log", {{"level", &cfg.Log.Level}, {"filePath", &cfg.Log.FilePath}}},
      {"nas", {{"edataPath", &cfg.NAS.EDataPath}}},
      {"database", {{"dbPath", &cfg.Database.DBPath}}},
      {"Algorithm",
       {{"EncryptionAlgorithm", &cfg.Algorithm.EncryptionAlgorithm},
        {"KeyLength", nullptr, &cfg.Algorithm.KeyLength},
        {"HSMAddress", &cfg.Algorithm.HSMAddress},
        {"HSMKeyIndex", nullptr, &cfg.Algorithm.HSMKeyIndex}}},
      {"version", {{"version", &cfg.Version.Version}}},
  };
  for (const auto& [key, node] : root) {
    const SectionRef* sec = matchName(sections, key.str(), [](const SectionRef& s) { return std::string_view(s.name); });
    if (sec == nullptr) continue;  // unknown sections are ignored
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr)
      return FailText("toml: " + location(node, sourceName) + ": cannot decode " + typeName(node.type()) +
                      " into section " + sec->name);
    for (const auto& [fkey, fnode] : *tbl) {
      const FieldRef* f = matchName(sec->fields, fkey.str(), [](const FieldRef& r) { return std::string_view(r.key); });
      if (f == nullptr) continue;  // unknown keys are ignored
      const std::string where = std::string(sec->name) + "." + f->key;
      if (f->str != nullptr) {
        if (auto v = fnode.value_exact<std::string>()) {
          *f->str = *v;
          continue;
        }
        return FailText("toml: " + location(fnode, sourceName) + ": cannot decode " + typeName(fnode.type()) +
                        " into string field " + where);
      }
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

Result<const Config*> Load() {
  Config& cfg = record();
  const std::string path = getConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return &cfg;  // no file: built-in defaults
    return FailText("stat " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return FailText("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return FailText("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return FailText("read " + path + ": " + std::strerror(errno));
  if (auto st2 = decodeInto(cfg, ss.str(), path); !st2) return Fail(st2.error());
  return &cfg;
}

const Config& Current() { return record(); }

void ResetForTest() { record() = Config{}; }

}  // namespace vopa::vconfig
