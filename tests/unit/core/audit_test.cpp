/*
 * Checks the audit log against a real database file: writing rows, upgrading an old table, cutting
 * long details, and listing with pages, filters and strict reads. Each fixture test has a database
 * path of its own in a temporary directory, so totals count only what that test wrote. Rows come
 * in through Record, or through a raw connection where a test needs many, old or damaged ones, and
 * List reads them back. The last tests try the time and condition helpers without a database, and
 * the best-effort writer on a path that cannot be made.
 */
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "test_support.h"
#include "utils/log.h"

using namespace vopa;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "db/vopa.db";
  }
  database::Connection open() {
    auto m = database::OpenConnection(db_, audit::initAuditTables);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  // Numbers the targets from 0: seed(2) writes t0 and t1. A failed ASSERT here leaves only seed,
  // not the test that called it.
  void seed(int n, const std::string& target = "t", const std::string& detail = "d") {
    auto m = open();
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(audit::insertAudit(m.DB(), "admin", "磁盘加密", "加密卷", "加密卷创建", target + std::to_string(i),
                                     detail, "成功"));
  }
  TempDir dir_;
  std::string db_;
};

}  // namespace

TEST_F(AuditTest, RecordWritesDefaultsAndRefusesIncompleteRows) {
  // Empty operator, target and detail are accepted, the operator becoming admin; an empty result
  // is refused. The total of 1 shows that the refused row was not stored.
  ASSERT_TRUE(audit::Record(db_, "", "磁盘加密", "主机", "主机创建", "", "", "成功"));
  auto bad = audit::Record(db_, "", "磁盘加密", "主机", "主机创建", "h", "d", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "参数错误,审计日志参数不完整");
  auto res = audit::List(db_, {});
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->Total, 1);
  const auto& l = res->Items[0];
  EXPECT_EQ(l.Operator, "admin");
  EXPECT_EQ(l.Target, "");
  EXPECT_EQ(l.Result, "成功");
  EXPECT_EQ(l.CreatedAt.size(), 19u);
}

TEST_F(AuditTest, OldTableGainsResultColumn) {
  {
    // Opened without the audit set-up, so the table can be made by hand in its old shape, without
    // a result column. The block ends this connection before Record opens its own and has to add
    // the column; the old row then reads as 成功.
    auto m = database::OpenConnection(db_);
    ASSERT_TRUE(database::Exec(m->DB(),
                               "CREATE TABLE tbl_audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, operator TEXT NOT NULL "
                               "DEFAULT 'admin', module TEXT NOT NULL, category TEXT NOT NULL, action TEXT NOT NULL, "
                               "target TEXT NOT NULL, detail TEXT DEFAULT '', created_at TEXT NOT NULL)"));
    ASSERT_TRUE(database::Exec(m->DB(),
                               "INSERT INTO tbl_audit_log (module, category, action, target, created_at) VALUES "
                               "('m','c','a','old','2024-01-01 00:00:00')"));
  }
  ASSERT_TRUE(audit::Record(db_, "", "m", "c", "a", "new", "", "失败"));
  auto res = audit::List(db_, {});
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->Items.size(), 2u);
  EXPECT_EQ(res->Items[0].Result, "失败");
  EXPECT_EQ(res->Items[1].Result, "成功");
}

TEST_F(AuditTest, PagingNewestFirst) {
  seed(45);
  audit::ListQuery q;
  // With 20 rows to a page by default, page 3 skips 40 of the 45, and newest first leaves IDs 5 to
  // 1. Page 4 lies past the end: no items, no error, and the total is unchanged.
  q.Page = 3;
  auto res = audit::List(db_, q);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Total, 45);
  ASSERT_EQ(res->Items.size(), 5u);
  EXPECT_EQ(res->Items.front().ID, 5);
  EXPECT_EQ(res->Items.back().ID, 1);
  q.Page = 4;
  res = audit::List(db_, q);
  EXPECT_EQ(res->Total, 45);
  EXPECT_TRUE(res->Items.empty());
}

TEST_F(AuditTest, PagingLimits) {
  // A null err means the page is accepted. For size 20, INT64_MAX / 20 is 461168601842738790; one
  // more as the page gives the offset 9223372036854775800, which still fits, and two more give
  // 9223372036854775820, which does not.
  struct Case {
    int64_t page, size;
    const char* err;
  } cases[] = {{0, 20, "参数错误,页码不能小于1"},
               {1, 0, "参数错误,每页条数不能小于1"},
               {1, 201, "参数错误,每页条数不能大于200"},
               {1, 200, nullptr},
               // The offset Size × (Page − 1) must stay a 64-bit number.
               {INT64_MAX, 20, "参数错误,页码过大"},
               {INT64_MAX / 20 + 2, 20, "参数错误,页码过大"},
               {INT64_MAX / 20 + 1, 20, nullptr},
               {INT64_MAX, 1, nullptr}};
  for (const auto& c : cases) {
    audit::ListQuery q;
    q.Page = c.page;
    q.PageSize = c.size;
    auto res = audit::List(db_, q);
    if (c.err) {
      ASSERT_FALSE(res.has_value()) << c.page << " " << c.size;
      EXPECT_EQ(res.error().text(), c.err);
    } else {
      EXPECT_TRUE(res.has_value());
    }
  }
}

// A runaway error text (a tool printing megabytes) must not fill the table:
// the row keeps which operation it was and how its error ended.
TEST_F(AuditTest, LongDetailKeepsItsBeginningAndEnd) {
  std::string detail = "创建加密卷[vol1]失败！[";
  while (detail.size() < 20u * 1024 * 1024) detail += "输出";
  detail += "最后一行]";
  ASSERT_TRUE(audit::Record(db_, "", "磁盘加密", "加密卷", "加密卷创建", "vol1", detail, "失败"));
  ASSERT_TRUE(audit::Record(db_, "", "磁盘加密", "加密卷", "加密卷创建", "vol2", "短的", "成功"));
  auto res = audit::List(db_, {});
  ASSERT_TRUE(res.has_value());
  const std::string& kept = res->Items[1].Detail;
  EXPECT_LE(kept.size(), audit::kMaxDetail);
  // Cutting between characters may drop a few bytes, since those around the cuts take 3 bytes each
  // in UTF-8: at most 2 at either cut, hence fewer than 8 in all.
  EXPECT_GT(kept.size(), audit::kMaxDetail - 8);
  EXPECT_TRUE(kept.starts_with("创建加密卷[vol1]失败！[输出"));
  EXPECT_TRUE(kept.ends_with("输出最后一行]"));
  EXPECT_NE(kept.find(audit::kDetailCutMarker), std::string::npos);
  // Cut between characters, never inside one: both ends are whole "输出".
  const size_t m = kept.find(audit::kDetailCutMarker);
  EXPECT_TRUE(kept.substr(0, m).ends_with("输") || kept.substr(0, m).ends_with("出")) << kept.substr(m - 8, 8);
  const std::string after = kept.substr(m + std::string(audit::kDetailCutMarker).size());
  EXPECT_TRUE(after.starts_with("输") || after.starts_with("出"));
  EXPECT_EQ(res->Items[0].Detail, "短的");
}

TEST_F(AuditTest, KeywordTrimmedCaseInsensitiveInTargetOrDetail) {
  // Three rows match by target and two by detail, whatever the case, which makes 5. Blank keywords
  // are trimmed to nothing and give the whole table, also 5; the last keyword shows that a filter
  // without a match gives 0.
  seed(3, "VolA", "plain");
  seed(2, "other", "mentions vola here");
  audit::ListQuery q;
  q.Keyword = "  vola ";
  auto res = audit::List(db_, q);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Total, 5);
  q.Keyword = "   ";
  EXPECT_EQ(audit::List(db_, q)->Total, 5);
  // Typed on a Chinese keyboard: ideographic and no-break spaces are white space too.
  q.Keyword = "\u3000vola\u00a0";
  EXPECT_EQ(audit::List(db_, q)->Total, 5);
  q.Keyword = "\u3000\u3000";
  EXPECT_EQ(audit::List(db_, q)->Total, 5);
  q.Keyword = "nothing-like-this";
  EXPECT_EQ(audit::List(db_, q)->Total, 0);
}

// Rows are read strictly, like every other table's: a NULL detail is a read
// error, not an empty text; a number in a text column reads as its digits.
TEST_F(AuditTest, DamagedRowIsAReadError) {
  seed(1);
  {
    auto m = open();
    ASSERT_TRUE(database::Exec(m.DB(), "UPDATE tbl_audit_log SET target = 42"));
  }
  auto fine = audit::List(db_, {});
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
  EXPECT_EQ(fine->Items.at(0).Target, "42");
  {
    auto m = open();
    ASSERT_TRUE(database::Exec(m.DB(), "UPDATE tbl_audit_log SET detail = NULL"));
  }
  auto bad = audit::List(db_, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code(), 1002);
  EXPECT_EQ(bad.error().text(),
            "出现未知错误,解析审计日志失败: sql: Scan error on column index 6, name \"detail\": converting NULL to "
            "string is unsupported");
}

TEST_F(AuditTest, TimeBounds) {
  auto m = open();
  for (const char* t : {"2024-05-01 00:00:00", "2024-05-01 12:00:00", "2024-05-02 00:00:00"})
    ASSERT_TRUE(database::Exec(m.DB(),
                               "INSERT INTO tbl_audit_log (module, category, action, target, result, created_at) "
                               "VALUES ('m','c','a','x','成功',?)",
                               {std::string(t)}));
  audit::ListQuery q;
  q.EndTime = "2024-05-01";
  EXPECT_EQ(audit::List(db_, q)->Total, 1);  // a date alone is that day at 00:00:00
  q.EndTime = "";
  // A one-digit hour and a fraction are taken. The hour must be padded before times are compared
  // as text: 12:00:00 sorts before 6:00:00, so the unpadded bound would miss the row at noon and
  // find 1 instead of 2.
  q.StartTime = "2024-05-01 6:00:00.250";
  EXPECT_EQ(audit::List(db_, q)->Total, 2);
  q.StartTime = "2024/05/01";
  auto bad = audit::List(db_, q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "参数错误,时间格式错误: 2024/05/01 (支持 2006-01-02 或 2006-01-02 15:04:05)");
}

// Accepted times, unless empty, come back trimmed and as full 19-character texts. 2024 is a leap
// year and 2023 is not, so only the first has a 29 February; hour 24, a time without seconds and
// trailing characters are refused.
TEST(AuditTime, Normalize) {
  struct Case {
    const char* in;
    const char* want;  // nullptr = error
  } cases[] = {{"", ""},
               {"  2024-02-29 ", "2024-02-29 00:00:00"},
               {"\u30002024-02-29 7:05:09\u3000", "2024-02-29 07:05:09"},
               {"2024-02-29 7:05:09", "2024-02-29 07:05:09"},
               {"2023-02-29", nullptr},
               {"2024-13-01", nullptr},
               {"2024-01-01 24:00:00", nullptr},
               {"2024-01-01 10:00", nullptr},
               {"2024-01-01x", nullptr}};
  for (const auto& c : cases) {
    auto r = audit::normalizeTime(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

TEST(AuditWhere, ConditionOrderAndBindings) {
  audit::ListQuery q;
  q.Keyword = "k";
  q.Module = " m ";
  q.Target = "t";
  q.EndTime = "2024-01-01";
  auto w = audit::buildWhere(q);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first, " WHERE module = ? AND target = ? AND (target LIKE ? OR detail LIKE ?) AND created_at <= ?");
  // Four conditions need five values, as the keyword is bound once for target and once for detail:
  // m, t, %k%, %k% and the end time. They must stay in the order of the question marks.
  ASSERT_EQ(w->second.size(), 5u);
  EXPECT_EQ(std::get<std::string>(w->second[0]), "m");
  EXPECT_EQ(std::get<std::string>(w->second[2]), "%k%");
  EXPECT_TRUE(audit::buildWhere({})->first.empty());
}

TEST(AuditBestEffort, UnreachableDatabaseOnlyLogsAWarning) {
  TempDir d;
  // A plain file stands where the path needs a directory, so the database directory cannot be
  // made.
  WriteFile(d / "plain", "");
  std::FILE* f = std::tmpfile();
  utils::SetLogOutput(f);
  utils::SetLogLevel(utils::Level::Warn);
  audit::RecordBestEffort(d / "plain/db/x.db", "", "磁盘加密", "主机", "主机删除", "h1", "d", "成功");
  std::fflush(f);
  std::rewind(f);
  char buf[2048] = {};
  std::string s(buf, std::fread(buf, 1, sizeof buf - 1, f));
  // The logger must let go of f before it is closed, or later log lines would go to a closed
  // stream.
  utils::SetLogOutput(stderr);
  std::fclose(f);
  EXPECT_NE(s.find("level=warning msg=\"写入审计日志失败: 出现未知错误,创建数据库目录失败: "), std::string::npos) << s;
  EXPECT_NE(s.find("[module=磁盘加密 category=主机 action=主机删除 target=h1]\" module=audit"), std::string::npos) << s;
}
