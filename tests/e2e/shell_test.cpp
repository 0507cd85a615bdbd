// The program shell as an operator meets it: help, version, command-line
// errors, start-up failures and the audit listing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sandbox.h"

using vopa::e2e::Result;
using vopa::e2e::Sandbox;

namespace {

// Each test builds its own Sandbox, runs vopa in it through run(), and compares the exit status
// and the two output streams with expected text. Tests that need another configuration write it
// with setConfig between runs, and each later run in that sandbox sees the last one written. The
// listing tests insert rows with the sqlite3 tool, which works only after a vopa run has created
// the table. Errors raised by a command's own validation are expected on standard output, parser
// and start-up errors on standard error.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Inserts audit rows straight into the sandbox database.
void seedAudit(Sandbox& sb, int n, const std::string& detail = "创建加密卷[vol]成功！") {
  // A failing ASSERT returns only from this helper, so the calling test carries on after it.
  ASSERT_EQ(sb.run({"log", "get"}).status, 0);  // creates the table
  // The recursive query counts from 1 and stops at n, so n = 45 gives targets vol1 to vol45. All
  // rows share one created_at. The detail text lands inside SQL quotes within a double-quoted
  // shell word, so it must hold no quotes, dollar signs or backticks.
  Result r = sb.sh(fmt::format(
      "sqlite3 /mdata/db/vopa.db \"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<{}) "
      "INSERT INTO tbl_audit_log (operator,module,category,action,target,detail,result,created_at) "
      "SELECT 'admin','磁盘加密','加密卷','加密卷创建','vol'||i,'{}','成功','2026-01-01 00:00:00' FROM c\"",
      n, detail));
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(Shell, HelpAndVersion) {
  Sandbox sb;
  Result root = sb.run({});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(contains(root.out, "VOPA是一个命令行工具，提供模块化的命令结构"));
  // Sub-commands listed by name with their summaries.
  const char* order[] = {"host ", "log ", "map ", "rebuild ", "user ", "volume "};
  // Each search starts at the previous hit, so the names must appear in this order, not merely be
  // present.
  size_t pos = 0;
  for (const char* name : order) {
    size_t at = root.out.find(std::string("  ") + name, pos);
    ASSERT_NE(at, std::string::npos) << name << "\n" << root.out;
    pos = at;
  }
  for (const char* summary : {"主机管理模块", "审计日志模块", "主机与加密卷映射管理模块", "重建 targetcli 配置",
                              "用户管理模块", "加密卷管理模块", "show the cli version"})
    EXPECT_TRUE(contains(root.out, summary)) << summary;

  Result v = sb.run({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vopa.version: v1.0.0-3\n");
  // The added table overrides the version printed above, and the long spelling of the flag gets
  // exercised too.
  sb.setConfig(sb.defaultConfig() + "\n[version]\nversion = \"v2.0.0-9\"\n");
  EXPECT_EQ(sb.run({"--version"}).out, "vopa.version: v2.0.0-9\n");
}

TEST(Shell, GroupsAndUnknownWords) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;  // nullptr: nothing checked
    // When set, standard output must also be empty.
    const char* stderrHas;
  } cases[] = {
      {{"host"}, 0, "主机管理模块，提供主机的创建、查询、更新、删除等操作", nullptr},
      {{"volume", "update"}, 0, "加密卷管理模块，提供加密卷的创建、查询、更新、删除等操作", nullptr},
      {{"user", "quota"}, 0, "用户管理模块，提供用户的查询、创建、删除操作", nullptr},
      {{"log"}, 0, "查询审计日志", nullptr},
      {{"foo"}, 1, nullptr, "unknown command \"foo\" for \"vopa\""},
      {{"log", "get", "-v"}, 1, nullptr, "-v"},
      {{"log", "get", "--page", "abc"}, 1, nullptr, "--page"},
      {{"log", "get", "extra", "words"}, 0, "没有找到审计日志", nullptr},
      {{"log", "get", "--help"}, 0, "每页条数（1-200）", nullptr},
      // An explicitly empty value passes the parser and meets the validator.
      {{"host", "delete", "--hostname="}, 0, "错误: Hostname: 该字段为必填项", nullptr},
      {{"host", "delete", "--hostname", ""}, 0, "错误: Hostname: 该字段为必填项", nullptr},
      {{"host", "delete"}, 1, nullptr, "--hostname is required"},
  };
  // A value refused by validation still exits 0, as with `host delete --hostname=`; a refusal by
  // the parser exits 1, as with `host delete` without the flag.
  for (const auto& c : cases) {
    Result r = sb.run(c.args);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    if (c.stdoutHas) { EXPECT_TRUE(contains(r.out, c.stdoutHas)) << label << "\n" << r.out; }
    if (c.stderrHas) {
      EXPECT_TRUE(contains(r.err, c.stderrHas)) << label << "\n" << r.err;
      EXPECT_TRUE(r.out.empty()) << label << "\n" << r.out;
    }
  }
}

TEST(Shell, ParserErrorRepeatsTheErrorTextLast) {
  Sandbox sb;
  Result r = sb.run({"foo"});
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Usage:"));
  // The match includes the final newline, so nothing, not even the usage text, may follow the
  // error.
  EXPECT_TRUE(r.err.ends_with("unknown command \"foo\" for \"vopa\"\n")) << r.err;
}

TEST(Shell, StartupFailures) {
  Sandbox sb;
  // A type error in the configuration.
  sb.setConfig(sb.defaultConfig() + "\n[Algorithm]\nKeyLength = \"16\"\n");
  Result bad = sb.run({"log", "get"});
  EXPECT_EQ(bad.status, 1);
  // The match stops at "[err=", leaving the wording of the underlying error free.
  EXPECT_TRUE(contains(bad.err, "level=error msg=\"无法加载配置文件. [err=")) << bad.err;
  EXPECT_TRUE(contains(bad.err, "module=process"));

  // Unwritable log path: no command runs.
  sb.setConfig("[log]\nfilePath = \"/nonexistent-dir/vopa.log\"\n");
  // This configuration replaces the default one entirely, so the type error above no longer plays
  // a part.
  Result nolog = sb.run({"log", "get"});
  EXPECT_EQ(nolog.status, 1);
  EXPECT_TRUE(contains(nolog.err, "无法打开日志文件. [file=/nonexistent-dir/vopa.log] [err=")) << nolog.err;
  EXPECT_TRUE(nolog.out.empty()) << nolog.out;

  // A bad level warns and runs at warn; capitals are accepted silently.
  sb.setConfig(fmt::format("[log]\nlevel = \"verbose\"\nfilePath = \"{}/vopa.log\"\n", sb.dir()));
  Result lvl = sb.run({"log", "get"});
  EXPECT_EQ(lvl.status, 0);
  EXPECT_TRUE(contains(lvl.err, "level=warning msg=\"无效的日志级别描述. [description=verbose], 使用默认级别 warn\""))
      << lvl.err;
  sb.setConfig(fmt::format("[log]\nlevel = \"WARNING\"\nfilePath = \"{}/vopa.log\"\n", sb.dir()));
  // Empty standard error shows that no level warning was printed.
  EXPECT_TRUE(sb.run({"log", "get"}).err.empty());
}

TEST(Shell, LogFileLinesAndMode) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"log", "get"}).status, 0);
  // The command above has to run first so that the database file exists; 600 means read and write
  // for its owner alone.
  Result st = sb.sh("stat -c %a /mdata/db/vopa.db");
  EXPECT_EQ(st.out, "600\n");
}

TEST(LogGet, EmptyPagingKeywordAndLimits) {
  Sandbox sb;
  EXPECT_EQ(sb.run({"log", "get"}).out, "没有找到审计日志\n");
  seedAudit(sb, 45);
  // At the default 20 rows a page, page 3 skips 40 of the 45 rows and shows the remaining five.
  Result p3 = sb.run({"log", "get", "--page", "3"});
  EXPECT_EQ(p3.status, 0);
  EXPECT_TRUE(contains(p3.out, "\n审计日志列表 (共 45 条) - 第 3 页 / 每页 20 条:\n")) << p3.out;
  // Rows 5..1, newest first, IDs right-aligned.
  size_t r5 = p3.out.find("|  5 | admin"), r1 = p3.out.find("|  1 | admin");
  ASSERT_NE(r5, std::string::npos) << p3.out;
  ASSERT_NE(r1, std::string::npos);
  EXPECT_LT(r5, r1);
  // ID 6 is the last row of page 2, so seeing it here would mean the offset is one short.
  EXPECT_FALSE(contains(p3.out, "|  6 |"));

  // A page past the end is no error: the total and the table header still appear, without rows.
  Result beyond = sb.run({"log", "get", "-p", "9"});
  EXPECT_TRUE(contains(beyond.out, "共 45 条"));
  EXPECT_TRUE(contains(beyond.out, "| ID | 操作人 |"));
  EXPECT_FALSE(contains(beyond.out, "| admin"));

  // The upper-case keyword must find lower-case targets. The page size of 200 leaves room for all
  // matches.
  Result kw = sb.run({"log", "get", "-k", "VOL4", "-s", "200"});
  EXPECT_TRUE(contains(kw.out, "(共 7 条)")) << kw.out;  // vol4, vol40..vol45
  // Typed on a Chinese keyboard: the ideographic spaces around it are trimmed.
  Result wide = sb.run({"log", "get", "-k", "\u3000VOL4\u3000", "-s", "200"});
  EXPECT_TRUE(contains(wide.out, "(共 7 条)")) << wide.out;

  // Both limits are tested from outside, page 0 and size 201, and then size 200 is shown to be
  // accepted.
  EXPECT_EQ(sb.run({"log", "get", "--page", "0"}).out, "错误: 查询审计日志失败: 参数错误,页码不能小于1\n");
  EXPECT_EQ(sb.run({"log", "get", "--page-size", "201"}).out,
            "错误: 查询审计日志失败: 参数错误,每页条数不能大于200\n");
  EXPECT_TRUE(contains(sb.run({"log", "get", "-s", "200"}).out, "每页 200 条"));
}

TEST(LogGet, DetailIsCompacted) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"log", "get"}).status, 0);
  // One character over the limit and exactly at it, to pin down where cutting starts.
  const std::string long301(301, 'x');
  const std::string exact300(300, 'y');
  Result r = sb.sh(fmt::format(
      "sqlite3 /mdata/db/vopa.db \"INSERT INTO tbl_audit_log (module,category,action,target,detail,result,created_at) "
      "VALUES ('m','c','a','t1','{}','成功','2026-01-01 00:00:00'),('m','c','a','t2','{}','成功','2026-01-01 "
      "00:00:00'),('m','c','a','t3',' line1'||char(10)||'line2 ','成功','2026-01-01 00:00:00'),"
      "('m','c','a','t4',char(12288)||'全角 空格'||char(12288, 10),'成功','2026-01-01 00:00:00')\"",
      long301, exact300));
  ASSERT_EQ(r.status, 0) << r.err;
  Result out = sb.run({"log", "get"});
  // The 301 characters become the first 300 plus "...", 303 in all, which sets the column width.
  // The 300-character detail therefore gets three spaces of padding and the cell's own space, the
  // four matched below.
  EXPECT_TRUE(contains(out.out, std::string(300, 'x') + "... |")) << out.out;
  EXPECT_FALSE(contains(out.out, std::string(301, 'x')));
  EXPECT_TRUE(contains(out.out, exact300 + "    |"));  // padded to the 303-column cell, not cut
  // The inner newline becomes one space and the leading space is dropped, so only the cell's own
  // space precedes the text.
  EXPECT_TRUE(contains(out.out, "| line1 line2 "));
  EXPECT_TRUE(contains(out.out, "| 全角 空格 ")) << out.out;
  // char(12288) is U+3000, the ideographic space; it must vanish from both ends while the ordinary
  // space between the words stays.
  EXPECT_FALSE(contains(out.out, "\u3000")) << out.out;
}
