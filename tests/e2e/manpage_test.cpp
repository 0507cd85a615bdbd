// The manual page vopa(8) as `man` shows it: every command and flag that the
// help of the built binary lists, every configuration key of the shipped
// example file with its default, and the sections an operator looks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "sandbox.h"

using vopa::e2e::Result;
using vopa::e2e::spawn;
namespace fs = std::filesystem;

namespace {

const fs::path kBuildDir = fs::path(VOPA_BINARY).parent_path();

Result vopaHelp(const std::vector<std::string>& path) {
  std::vector<std::string> argv{VOPA_BINARY};
  argv.insert(argv.end(), path.begin(), path.end());
  argv.push_back("--help");
  return spawn(argv, "", std::chrono::seconds(10), {"VOPA_CONFIG=" + (kBuildDir / "completion.toml").string()});
}

struct Command {
  std::string path;                // "volume create"; "" for the root
  std::set<std::string> flags;     // "-n", "--name", ...
};

// The tree as the help shows it, walked from the root.
void walk(const std::vector<std::string>& path, std::vector<Command>& out) {
  Result r = vopaHelp(path);
  ASSERT_EQ(r.status, 0) << r.err;
  Command c;
  for (const auto& w : path) c.path += (c.path.empty() ? "" : " ") + w;
  std::istringstream in(r.out);
  std::string section;
  std::vector<std::string> subs;
  static const RE2 sub(R"(^  ([a-z]+)\s{3,}\S.*$)");
  static const RE2 flag(R"(^  (?:(-[A-Za-z]), )?\s*(--[a-z-]+)\b.*$)");
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(":") && !line.starts_with(" ")) {
      section = line;
      continue;
    }
    std::string name, s, l;
    if (section == "Available Commands:" && RE2::FullMatch(line, sub, &name)) subs.push_back(name);
    if (section.ends_with("Flags:") && RE2::FullMatch(line, flag, &s, &l)) {
      if (!s.empty()) c.flags.insert(s);
      c.flags.insert(l);
    }
  }
  out.push_back(c);
  for (const auto& s : subs) {
    auto p = path;
    p.push_back(s);
    walk(p, out);
  }
}

// The page as `man -l` renders it, wide enough that no flag is split.
std::string rendered(const fs::path& page) {
  Result r = spawn({"man", "-l", page.string()}, "", std::chrono::seconds(30),
                   {"MANWIDTH=200", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

size_t indent(const std::string& line) { return line.find_first_not_of(' '); }

// The lines below the line `heading` up to the next line indented as far or
// less (the next heading of the same or a higher level).
std::string part(const std::string& page, const std::string& heading) {
  std::istringstream in(page);
  std::string out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == heading;
      continue;
    }
    if (!line.empty() && indent(line) <= indent(heading)) break;
    out += line + "\n";
  }
  return out;
}

}  // namespace

TEST(ManPage, ShowsEveryCommandAndFlagOfTheTree) {
  const fs::path page = kBuildDir / "vopa.8.gz";
  ASSERT_TRUE(fs::exists(page)) << page;
  const std::string man = rendered(page);
  for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL FLAGS", "COMMANDS", "OUTPUT", "EXIT STATUS",
                        "APPLIANCE LOCK", "CONFIGURATION", "ENVIRONMENT", "FILES", "EXAMPLES"})
    EXPECT_NE(man.find("\n" + std::string(s) + "\n"), std::string::npos) << s;
  EXPECT_TRUE(man.find("vopa - administration command line") != std::string::npos) << man.substr(0, 400);

  std::vector<Command> tree;
  walk({}, tree);
  ASSERT_GE(tree.size(), 20u);  // six groups and their leaves
  for (const auto& c : tree) {
    SCOPED_TRACE(c.path);
    const std::string text = c.path.empty() ? part(man, "GLOBAL FLAGS") : part(man, "   vopa " + c.path);
    ASSERT_FALSE(text.empty()) << "no section for \"" << c.path << "\"";
    for (const auto& f : c.flags) {
      if (f == "--output" || f == "-o") {  // global: listed once, at the top
        EXPECT_NE(part(man, "GLOBAL FLAGS").find(f), std::string::npos);
        continue;
      }
      EXPECT_TRUE(RE2::PartialMatch(text, "(^|[ ,])" + RE2::QuoteMeta(f) + "([ ,\n]|$)")) << f << " in\n" << text;
    }
  }
  // Defaults of flags.
  EXPECT_TRUE(RE2::PartialMatch(part(man, "   vopa log get"), R"(--page-size int\s+\S+\s+Default: 20\.)"));
  EXPECT_TRUE(RE2::PartialMatch(part(man, "GLOBAL FLAGS"), R"(--output string\s+.*\s+Default: text\.)"));
}

TEST(ManPage, ListsEveryConfigurationKeyWithItsDefault) {
  const std::string man = rendered(kBuildDir / "vopa.8.gz");
  const std::string config = part(man, "CONFIGURATION");
  // The shipped example file shows every key commented out with its default.
  std::ifstream in(std::string(VOPA_SOURCE_DIR) + "/packaging/tarvo.toml");
  std::string section;
  int keys = 0;
  static const RE2 header(R"(^\[(\w+)\]$)");
  static const RE2 key(R"(^#(\w+) = (.*)$)");
  for (std::string line; std::getline(in, line);) {
    std::string k, v;
    if (RE2::FullMatch(line, header, &section)) {
      EXPECT_NE(config.find("   [" + section + "]\n"), std::string::npos) << section;
      continue;
    }
    if (!RE2::FullMatch(line, key, &k, &v)) continue;
    ++keys;
    const char* type = v.starts_with("\"") ? " (string)" : v.starts_with("[") ? " (array)" : " (integer)";
    const std::string entry = part(config, "       " + k + type);
    EXPECT_NE(entry.find("Default: " + v + "."), std::string::npos) << section << "." << k << " in\n" << config;
  }
  // No key in the page that the file does not know.
  int listed = 0;
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);)
    listed += RE2::FullMatch(line, R"(       \w+ \((string|integer|array)\))") ? 1 : 0;
  EXPECT_GE(keys, 12);
  EXPECT_EQ(listed, keys);
  // Modes of the files vopa creates.
  const std::string files = part(man, "FILES");
  for (const char* f : {"/mdata/db/vopa.db\n", "mode 0600", "/var/log/vopa.log", "mode 0644", "/run/targetcli.lock"})
    EXPECT_NE(files.find(f), std::string::npos) << f;
}
