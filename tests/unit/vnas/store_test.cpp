// The user table, its row operations and the SUID allocator.
#include <gtest/gtest.h>

#include <set>

#include "database/connection.h"
#include "test_support.h"
#include "vnas/vnas.h"
#include "vnas_env.h"

namespace vopa::vnas {
namespace {

using vopa::testing::TempDir;

// A complete row that varies in name and SUID. The password is stored as given: insertUser does no
// hashing, so any text serves as the digest.
User row(const std::string& name, int64_t suid) {
  User u;
  u.Name = name;
  u.Password = "digest-of-" + name;
  u.SUID = suid;
  u.BQuota = 1048576;
  u.Status = 1;
  u.Sig = std::string(64, 'a');
  u.Sek = "0123456789abcdef";
  return u;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewVnasManagerAt(tmp_ / "db/vopa.db");
    ASSERT_TRUE(m) << m.error().text();
    // The move goes through RowManager's converting constructor, which is what puts the row
    // methods within the tests' reach.
    mgr_ = std::move(*m);
  }
  // Names follow the position, u0, u1 and so on, so equal SUIDs still get different names, and
  // uids rise in the order of the list.
  void insert(const std::vector<int64_t>& suids) {
    int i = 0;
    for (int64_t s : suids) ASSERT_TRUE(mgr_.insertUser(row("u" + std::to_string(i++), s)));
  }
  // Members are destroyed in reverse order, so the manager goes before the directory that holds
  // its database file.
  TempDir tmp_;
  vopa::vnas::testing::RowManager mgr_;
};

TEST_F(StoreTest, SchemaIsExactlyAsDeclared) {
  auto st = database::Stmt::Prepare(mgr_.DB(), "PRAGMA table_info(tbl_user)");
  ASSERT_TRUE(st);
  std::vector<std::string> cols;
  // In table_info, column 1 is the name, 2 the type, 3 the NOT NULL flag, 4 the default and 5 the
  // primary key flag.
  while (*st->Step())
    cols.push_back(st->Text(1) + " " + st->Text(2) + (st->Int(3) ? " NOT NULL" : "") +
                   (st->IsNull(4) ? "" : " DEFAULT " + st->Text(4)) + (st->Int(5) ? " PK" : ""));
  EXPECT_EQ(cols, (std::vector<std::string>{"uid INTEGER PK", "name TEXT NOT NULL", "password TEXT NOT NULL",
                                            "suid INTEGER NOT NULL", "bquota INTEGER DEFAULT 0",
                                            "status INTEGER DEFAULT 0", "sig TEXT NOT NULL", "sek TEXT NOT NULL"}));
  // table_info does not report AUTOINCREMENT, so it is looked up in the stored CREATE statement.
  auto sql = database::Stmt::Prepare(mgr_.DB(), "SELECT sql FROM sqlite_master WHERE name = 'tbl_user'");
  ASSERT_TRUE(sql && *sql->Step());
  EXPECT_NE(sql->Text(0).find("uid INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  auto idx = database::Stmt::Prepare(mgr_.DB(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tbl_user'");
  ASSERT_TRUE(idx && *idx->Step());
  // A UNIQUE constraint would show up as an automatic index. With none, the table itself accepts
  // equal names and equal SUIDs, and avoiding them is up to the code that inserts.
  EXPECT_EQ(idx->Int(0), 0);
}

TEST_F(StoreTest, SuidIsSmallestFreeFrom500) {
  struct Case {
    std::vector<int64_t> suids;
    int64_t want;
  };
  // Values below 500 are ignored, so {10, 499, 500} gives 501. A duplicate does not move the
  // search on twice: {500, 500, 501} gives 502. Insertion order does not matter either: {502, 500,
  // 501} gives 503.
  const std::vector<Case> cases = {
      {{}, 500},           {{500, 501, 503}, 502}, {{500, 501, 502}, 503}, {{501, 502}, 500},
      {{700}, 500},        {{499}, 500},           {{10, 499, 500}, 501},  {{500, 500, 501}, 502},
      {{502, 500, 501}, 503},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(database::Exec(mgr_.DB(), "DELETE FROM tbl_user"));
    insert(c.suids);
    auto got = mgr_.generateSUID();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.suids);
  }
}

TEST_F(StoreTest, RowsRoundTripAndLookupsAreExact) {
  // The quotes and the semicolon would break or change a statement built by pasting text together;
  // the name has to come back unchanged.
  User tricky = row("O'Brien\"; DROP TABLE tbl_user; --", 500);
  ASSERT_TRUE(mgr_.insertUser(tricky));
  ASSERT_TRUE(mgr_.insertUser(row("Bob", 501)));

  auto got = mgr_.getUserByName(tricky.Name);
  // There are two layers to check: the outer one tells whether the query worked, the inner one
  // whether a row was found.
  ASSERT_TRUE(got && *got);
  const User& u = **got;
  EXPECT_EQ(u.UID, 1);
  EXPECT_EQ(u.Name, tricky.Name);
  EXPECT_EQ(u.Password, tricky.Password);
  EXPECT_EQ(u.SUID, 500);
  EXPECT_EQ(u.BQuota, 1048576);
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.Sig, tricky.Sig);
  EXPECT_EQ(u.Sek, tricky.Sek);

  auto bob = mgr_.getUser(2);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Name, "Bob");

  // Names differ by letter case. No match is a success with an empty optional, whereas getUser
  // reports an unknown uid as an error.
  auto lower = mgr_.getUserByName("bob");
  ASSERT_TRUE(lower) << lower.error().text();
  EXPECT_FALSE(lower->has_value());
}

TEST_F(StoreTest, UnknownIdsAreParameterErrors) {
  auto g = mgr_.getUser(42);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Code(), 1012);
  EXPECT_EQ(g.error().text(), "参数错误,用户 42 不存在");
  // An SQL DELETE that matches no row succeeds, so deleteUser has to notice for itself that
  // nothing was removed.
  auto d = mgr_.deleteUser(42);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "参数错误,用户 42 不存在");
}

TEST_F(StoreTest, UidsAreNeverReusedButSuidsAre) {
  insert({500, 501, 502});
  // The highest uid is removed on purpose: without AUTOINCREMENT, SQLite would give 3 to the next
  // row. With it the next uid is 4, while SUID 502 is free again.
  ASSERT_TRUE(mgr_.deleteUser(3));
  auto suid = mgr_.generateSUID();
  ASSERT_TRUE(suid);
  EXPECT_EQ(*suid, 502);
  ASSERT_TRUE(mgr_.insertUser(row("late", *suid)));
  auto late = mgr_.getUserByName("late");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->UID, 4);
}

TEST_F(StoreTest, ListIsInUidOrderAndRefusesNullValues) {
  auto empty = mgr_.listUsers();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The SUIDs are out of order, so sorting by SUID would put 500 first instead of uid 1.
  insert({502, 500, 501});
  auto all = mgr_.listUsers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].UID, 1);
  EXPECT_EQ((*all)[0].SUID, 502);
  EXPECT_EQ((*all)[2].UID, 3);

  // A NULL quota cannot be read into a number: no partial list.
  ASSERT_TRUE(database::Exec(mgr_.DB(), "INSERT INTO tbl_user (name, password, suid, bquota, sig, sek) "
                                      "VALUES ('n', 'p', 503, NULL, 's', 'k')"));
  auto bad = mgr_.listUsers();
  // The three good rows do not come back either: one unreadable row fails the whole call.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), 1002);
  EXPECT_EQ(bad.error().text().rfind("出现未知错误,扫描用户记录失败: ", 0), 0u) << bad.error().text();
}

// A damaged row is read the strict way by every reader of the table: the
// read error names the column, no reader takes it as "" or 0.
TEST_F(StoreTest, DamagedRowIsAReadErrorForEveryReader) {
  // SQLite keeps a value that does not fit the declared type: 'abc' and '1x' stay text and 1.5
  // stays a real in INTEGER columns. That is how these rows can exist at all.
  struct Case {
    const char* set;  // what damages the row
    const char* scan;  // the reader's detail after its own prefix
  } cases[] = {
      {"suid = 'abc'", "sql: Scan error on column index 3, name \"suid\": converting driver.Value type string "
                       "(\"abc\") to a int64: invalid syntax"},
      {"bquota = NULL", "sql: Scan error on column index 4, name \"bquota\": converting NULL to int64 is unsupported"},
      {"status = '1x'", "sql: Scan error on column index 5, name \"status\": converting driver.Value type string "
                        "(\"1x\") to a int64: invalid syntax"},
      {"bquota = 1.5", "sql: Scan error on column index 4, name \"bquota\": converting driver.Value type float64 "
                       "(1.5) to a int64: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(database::Exec(mgr_.DB(), "DELETE FROM tbl_user"));
    ASSERT_TRUE(mgr_.insertUser(row("bob", 500)));
    // No WHERE is needed, since the table was emptied and holds just this row.
    ASSERT_TRUE(database::Exec(mgr_.DB(), std::string("UPDATE tbl_user SET ") + c.set));
    const std::string scan = c.scan;
    auto byName = mgr_.getUserByName("bob");
    ASSERT_FALSE(byName);
    EXPECT_EQ(byName.error().text(), "出现未知错误,查询用户失败: " + scan);
    auto list = mgr_.listUsers();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "出现未知错误,扫描用户记录失败: " + scan);
    // The uid is looked up because it goes on rising over the deletes: it is 1 in the first case,
    // 2 in the second.
    auto st = database::Stmt::Prepare(mgr_.DB(), "SELECT uid FROM tbl_user");
    ASSERT_TRUE(st && *st->Step());
    auto byId = mgr_.getUser(st->Int(0));
    ASSERT_FALSE(byId);
    EXPECT_EQ(byId.error().Code(), 1002);
    EXPECT_EQ(byId.error().text(), "出现未知错误,查询用户失败: " + scan);
  }
  // The allocator reads the same column the same way.
  ASSERT_TRUE(database::Exec(mgr_.DB(), "UPDATE tbl_user SET bquota = 0, suid = '5OO'"));
  // '5OO' has two letters O, so it stays text. The error speaks of column index 0 where the user
  // readers say 3. bquota was repaired in the same statement, leaving suid as the one damaged
  // column.
  auto suid = mgr_.generateSUID();
  ASSERT_FALSE(suid);
  EXPECT_EQ(suid.error().text(), "出现未知错误,扫描SUID记录失败: sql: Scan error on column index 0, name \"suid\": "
                                 "converting driver.Value type string (\"5OO\") to a int64: invalid syntax");
}

TEST_F(StoreTest, StatementsFailAfterCloseWithTheirDetail) {
  ASSERT_TRUE(mgr_.Close());
  // Closing a second time succeeds as well, so callers need not keep track.
  ASSERT_TRUE(mgr_.Close());
  auto ins = mgr_.insertUser(row("x", 500));
  ASSERT_FALSE(ins);
  // rfind with position 0 asks whether the text starts with the prefix; the database's own wording
  // after it is left open.
  EXPECT_EQ(ins.error().text().rfind("出现未知错误,插入用户记录失败: ", 0), 0u) << ins.error().text();
  EXPECT_EQ(mgr_.generateSUID().error().text().rfind("出现未知错误,查询SUID列表失败: ", 0), 0u);
  EXPECT_EQ(mgr_.getUser(1).error().text().rfind("出现未知错误,查询用户失败: ", 0), 0u);
  EXPECT_EQ(mgr_.listUsers().error().text().rfind("出现未知错误,查询用户列表失败: ", 0), 0u);
  EXPECT_EQ(mgr_.deleteUser(1).error().text().rfind("出现未知错误,删除用户记录失败: ", 0), 0u);
}

TEST(StoreOpen, ReopeningKeepsRowsAndBrokenFilesFail) {
  TempDir tmp;
  {
    // The directories a/b do not exist yet, so opening has to create them. The block ends this
    // manager's life before the file is opened again.
    auto m = NewVnasManagerAt(tmp / "a/b/vopa.db");
    ASSERT_TRUE(m) << m.error().text();
    testing::RowManager rows = std::move(*m);
    ASSERT_TRUE(rows.insertUser(row("kept", 500)));
    ASSERT_TRUE(rows.Close());
  }
  auto again = NewVnasManagerAt(tmp / "a/b/vopa.db");
  ASSERT_TRUE(again);
  auto all = again->ListUsers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "kept");

  // SQLite does not look at a file's content until the first statement runs, so the junk is
  // reported by the creation of the table and not by the opening.
  vopa::testing::WriteFile(tmp / "junk.db", std::string(4096, 'x'));
  auto junk = NewVnasManagerAt(tmp / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "出现未知错误,创建用户表失败: file is not a database");
}

// The default path lies under /mdata: only inside the private mounts.
class DefaultPathTest : public testing::VnasTest {};

TEST_F(DefaultPathTest, ConfigurationWithoutDatabasePathOpensDefault) {
  // edataPath is set but no database path, so the location comes from the built-in default.
  vopa::testing::WriteFile(dir_ / "vopa.toml", "[nas]\nedataPath = \"/edata\"\n");
  auto cfg = vconfig::Load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto m = NewVnasManager(*cfg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->DBPath(), "/mdata/db/vopa.db");
  EXPECT_TRUE(std::filesystem::exists("/mdata/db/vopa.db"));

  vopa::testing::WriteFile(dir_ / "vopa.toml", "[nas\n");
  auto broken = vconfig::Load();
  ASSERT_FALSE(broken);
  // A configuration that cannot be parsed gives an error without a numeric code.
  EXPECT_EQ(broken.error().Code(), std::nullopt);
}

}  // namespace
}  // namespace vopa::vnas
