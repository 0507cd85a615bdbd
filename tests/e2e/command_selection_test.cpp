// One command line selects one command: a word that names no sub-command ends
// the selection, so a typing slip can never reach a later, destructive word.
// Each line runs on an appliance with two volumes, a host and a mapping;
// afterwards the database, the target, device-mapper and the stand-ins' call
// log must look exactly as after the one command the line means (or after
// only the help it means).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "hostmap_helpers.h"
#include "sandbox.h"

using vopa::e2e::Result;
using vopa::e2e::Sandbox;
using namespace vopa::e2e::hostmap;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string dumpState(const Sandbox& sb) {
  std::string s;
  for (const char* table : {"tbl_volume", "tbl_host", "tbl_mapping", "tbl_user", "tbl_audit_log"}) {
    s += std::string(table) + ":\n";
    for (const auto& row : sb.query(fmt::format("SELECT * FROM {}", table))) s += fmt::format("{}\n", fmt::join(row, "|"));
  }
  return s + sb.targetState().dump(1) + "\n" + sb.dmState().dump(1) + "\n" + readFile(sb.dir() + "/smb.json");
}

std::vector<std::string> callLines(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& c : sb.calls()) out.push_back(fmt::format("{} {}\n{}", c.prog, fmt::join(c.argv, " "), c.input));
  return out;
}

}  // namespace

TEST(CommandSelection, OneCommandPerLine) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "Vol2");
  makeVolume(sb, "Vol3");
  makeHost(sb, "host1");
  makeMapping(sb, "Vol2", "host1");
  ASSERT_EQ(sb.run({"user", "get"}).status, 0);  // the user table exists
  sb.clearCalls();
  const std::string before = dumpState(sb);

  // `means` empty: a parser error (status 1, nothing on standard output).
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> means;
    const char* errorHas;
  } cases[] = {
      // After a group: its help, whatever follows.
      {{"volume", "oops", "delete", "-n", "Vol2"}, {"volume"}, nullptr},
      {{"map", "typo", "delete", "-v", "Vol2"}, {"map"}, nullptr},
      {{"volume", "update", "get"}, {"volume"}, nullptr},
      {{"user", "oops", "delete", "-n", "u1"}, {"user"}, nullptr},
      {{"host", "delete-all", "delete", "--hostname", "host1"}, {"host"}, nullptr},
      {{"volume", "--", "delete", "-n", "Vol2"}, {"volume"}, nullptr},
      // After a leaf: extra words are ignored, later words never select.
      {{"host", "get", "delete"}, {"host", "get"}, nullptr},
      {{"host", "get", "--", "delete", "-n", "x"}, {"host", "get"}, nullptr},
      {{"map", "get", "volume", "get"}, {"map", "get"}, nullptr},
      {{"map", "get", "host", "delete", "-H", "host1"}, {"map", "get", "-H", "host1"}, nullptr},
      {{"volume", "get", "map", "delete"}, {"volume", "get"}, nullptr},
      {{"log", "get", "user", "delete"}, {"log", "get"}, nullptr},
      // A flag value that happens to be a command name stays a value.
      {{"map", "get", "-v", "delete"}, {"map", "get", "-v", "delete"}, nullptr},
      {{"map", "get", "oops", "-v", "Vol2", "delete"}, {"map", "get", "-v", "Vol2"}, nullptr},
      // Flags are still checked against the command selected: these name
      // none of its flags, so the line is refused and nothing runs.
      {{"host", "get", "delete", "-n", "host1"}, {}, "-n"},
      {{"volume", "get", "host", "delete", "--hostname", "host1"}, {}, "--hostname"},
      {{"rebuild", "volume", "delete", "-n", "Vol2"}, {}, "-n"},
      {{"host", "--hostname", "host1", "delete"}, {}, "--hostname"},
      {{"oops", "volume", "delete", "-n", "Vol2"}, {}, "unknown command \"oops\" for \"vopa\""},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("vopa {}", fmt::join(c.line, " "));
    Result expected;
    if (!c.means.empty()) {
      expected = sb.run(c.means);
      ASSERT_EQ(expected.status, 0) << label << "\n" << describe(expected);
    }
    const auto expectedCalls = callLines(sb);
    sb.clearCalls();

    Result r = sb.run(c.line);
    if (c.means.empty()) {
      EXPECT_EQ(r.status, 1) << label << "\n" << describe(r);
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(contains(r.err, c.errorHas)) << label << "\n" << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << label << "\n" << describe(r);
      EXPECT_EQ(r.out, expected.out) << label;
      EXPECT_EQ(r.err, "") << label;
    }
    EXPECT_EQ(callLines(sb), expectedCalls) << label;
    sb.clearCalls();
    EXPECT_EQ(dumpState(sb), before) << label;
  }
  // The state the lines above left alone is there to be changed: the same
  // flags after an extra word still reach the leaf.
  Result del = sb.run({"map", "delete", "oops", "-v", "Vol2"});
  EXPECT_TRUE(contains(del.out, "映射删除成功")) << describe(del);
}
