// What a command reports done is in the database when the report is read:
// every success line (and JSON document) of a state-changing command leaves
// only after its row and its audit row are committed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hostmap_helpers.h"
#include "sandbox.h"

using namespace vopa::e2e;
using namespace vopa::e2e::hostmap;

namespace {

// Every audit insert takes a noticeable while (a cross join counted in a
// trigger), so a report printed before that commit is read while the audit
// row and the command's own row are not there yet.
void slowAuditInserts(const Sandbox& sb) {
  execSql(sb,
          "CREATE TABLE pad (x INTEGER);"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
          "INSERT INTO pad SELECT x FROM c;"
          "CREATE TRIGGER slow_audit AFTER INSERT ON tbl_audit_log "
          "BEGIN SELECT count(*) FROM pad a, pad b, pad c; END;");
}

struct Step {
  std::vector<std::string> args;
  std::string report;  // the first output line that says it succeeded
  std::string action;  // its audit row's action; target is `target`
  std::string target;
  std::string rowCheck;  // SQL giving 1 when the command's row change is there
};

// Runs the command with its standard output on a pipe and, the moment the
// success report arrives (the command may still be running), reads the
// database with another program: "audit rows|row check".
std::string readAtReport(Sandbox& sb, const Step& s) {
  std::string cmd = fmt::format("'{}'", VOPA_BINARY);
  for (const auto& a : s.args) cmd += fmt::format(" '{}'", a);
  const std::string sql = fmt::format(
      "SELECT (SELECT count(*) FROM tbl_audit_log WHERE action = '{}' AND target = '{}' AND result = '成功')"
      " || '|' || ({})",
      s.action, s.target, s.rowCheck);
  Result r = sb.sh(fmt::format("{} | {{ grep -m1 -F -q '{}'; sqlite3 -cmd '.timeout 20000' -readonly "
                               "/mdata/db/vopa.db \"{}\"; cat >/dev/null; }}",
                               cmd, s.report, sql));
  EXPECT_EQ(r.status, 0) << describe(r);
  return r.out;
}

TEST(Durability, SuccessIsReportedOnlyAfterTheRowAndTheAuditRowAreCommitted) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(makeTargets(sb));
  ASSERT_NO_FATAL_FAILURE(makeVolume(sb, "vol0"));  // creates the tables
  ASSERT_NO_FATAL_FAILURE(slowAuditInserts(sb));
  const std::string disk = sb.addDisk("vol1", 1ull << 30);
  const std::vector<Step> steps = {
      {{"volume", "create", "-n", "vol1", "-v", disk},
       "加密卷创建成功!", "加密卷创建", "vol1",
       "SELECT count(*) FROM tbl_volume WHERE volume_name = 'vol1'"},
      {{"host", "create", "-n", "web1", "-i", iqn("web1"), "-u", "chapuser1", "-p", kPass},
       "主机创建成功!", "主机CHAP创建", "web1",
       "SELECT count(*) FROM tbl_host WHERE hostname = 'web1' AND chap_username = 'chapuser1'"},
      {{"map", "create", "-H", "web1", "-v", "vol1"},
       "映射创建成功!", "映射创建", "vol1",
       "SELECT count(*) FROM tbl_mapping WHERE volume_name = 'vol1' AND hostname = 'web1'"},
      {{"map", "delete", "-v", "vol1"},
       "映射删除成功!", "映射删除", "vol1",
       "SELECT count(*) = 0 FROM tbl_mapping WHERE volume_name = 'vol1'"},
      {{"host", "deletechap", "-n", "web1"},
       "删除主机CHAP信息成功!", "主机CHAP删除", "web1",
       "SELECT count(*) FROM tbl_host WHERE hostname = 'web1' AND chap_username = ''"},
      {{"-o", "json", "host", "delete", "-n", "web1"},
       "\"ok\":true", "主机删除", "web1",
       "SELECT count(*) = 0 FROM tbl_host WHERE hostname = 'web1'"},
      {{"volume", "delete", "-n", "vol1"},
       "加密卷删除成功!", "加密卷删除", "vol1",
       "SELECT count(*) = 0 FROM tbl_volume WHERE volume_name = 'vol1'"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.report);
    EXPECT_EQ(readAtReport(sb, s), "1|1\n");
  }
}

TEST(Durability, UserReportsFollowTheirCommits) {
  Sandbox sb(/*useXfs=*/true);
  // Whole-GB quotas need a data file system larger than the harness's image.
  const std::string img = sb.dir() + "/xfs.img";
  ASSERT_EQ(spawn({"truncate", "-s", "20G", img + ".large"}, "", std::chrono::seconds(30)).status, 0);
  ASSERT_EQ(spawn({"mkfs.xfs", "-q", "-f", img + ".large"}, "", std::chrono::seconds(120)).status, 0);
  ASSERT_EQ(std::rename((img + ".large").c_str(), img.c_str()), 0);
  ASSERT_EQ(sb.run({"user", "get"}).status, 0);  // creates the tables
  ASSERT_EQ(sb.run({"log", "get"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(slowAuditInserts(sb));
  const std::vector<Step> steps = {
      {{"user", "create", "-n", "alice", "-p", "Quiet9Harbor@", "-q", "1"},
       "用户创建成功!", "用户创建", "alice",
       "SELECT count(*) FROM tbl_user WHERE name = 'alice'"},
      {{"user", "delete", "-n", "alice"},
       "用户删除成功!", "用户删除", "alice",
       "SELECT count(*) = 0 FROM tbl_user WHERE name = 'alice'"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.report);
    EXPECT_EQ(readAtReport(sb, s), "1|1\n");
  }
}

}  // namespace
