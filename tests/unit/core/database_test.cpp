#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "database/backup.h"
#include "database/connection.h"
#include "database/rowscan.h"
#include "test_support.h"

using namespace vopa;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

TEST(Database, CreatesDirectoriesAndOwnerOnlyFile) {
  TempDir d;
  const std::string path = d / "a/b/c.db";
  auto m = database::OpenConnection(path);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((d / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m->DBPath(), path);
  EXPECT_EQ(sqlite3_busy_timeout(m->DB(), database::kBusyTimeoutMs), SQLITE_OK);
}

TEST(Database, ExistingFileModeIsLeftAlone) {
  TempDir d;
  const std::string path = d / "x.db";
  WriteFile(path, "", 0644);
  auto m = database::OpenConnection(path);
  ASSERT_TRUE(m.has_value());
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A commit that has returned must survive a power cut: every connection syncs
// the directory after the journal is deleted, and keeps the default rollback
// journal so other readers of the file see the format they expect.
TEST(Database, EveryConnectionSyncsCommitsInTheDefaultJournal) {
  TempDir d;
  auto first = database::OpenConnection(d / "x.db");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = database::OpenConnection(d / "x.db");  // the audit recorder's own connection
  ASSERT_TRUE(second.has_value()) << second.error().text();
  for (auto* m : {&*first, &*second}) {
    auto sync = database::Stmt::Prepare(m->DB(), "PRAGMA synchronous");
    ASSERT_TRUE(sync.has_value());
    ASSERT_TRUE(*sync->Step());
    EXPECT_EQ(sync->Int(0), 3);  // EXTRA
    auto journal = database::Stmt::Prepare(m->DB(), "PRAGMA journal_mode");
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(*journal->Step());
    EXPECT_EQ(journal->Text(0), "delete");
  }
}

// The rollback journal holds pages of the database, keys included: while a
// write is open it exists beside the file with the file's own mode, whatever
// the umask, and it is gone once the commit returned.
TEST(Database, JournalTakesTheDatabaseFileMode) {
  struct Case {
    const char* what;
    bool existing;
    mode_t mode;
  };
  for (const Case& c : {Case{"file made by vopa", false, 0600}, Case{"file made beforehand", true, 0640}}) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / "x.db";
    if (c.existing) WriteFile(path, "", c.mode);
    struct OpenUmask {
      mode_t old = ::umask(0);
      ~OpenUmask() { ::umask(old); }
    } open;
    auto m = database::OpenConnection(path);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    ASSERT_TRUE(database::Exec(m->DB(), "CREATE TABLE t (a TEXT)"));
    ASSERT_TRUE(database::Exec(m->DB(), "BEGIN"));
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO t VALUES ('secret')"));
    struct stat st {};
    ASSERT_EQ(::stat((path + "-journal").c_str(), &st), 0) << "no journal while the write is open";
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    ASSERT_TRUE(database::Exec(m->DB(), "COMMIT"));
    EXPECT_NE(::stat((path + "-journal").c_str(), &st), 0) << "journal left after the commit";
  }
}

TEST(Database, DirectoryCreationFailure) {
  TempDir d;
  WriteFile(d / "plain", "");
  auto m = database::OpenConnection(d / "plain/sub/x.db");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text().rfind("出现未知错误,创建数据库目录失败: ", 0), 0u) << m.error().text();
}

TEST(Database, FailingInitialiserIsReturnedUnchanged) {
  TempDir d;
  auto m = database::OpenConnection(d / "x.db", [](sqlite3*) -> Status { return Fail(verror::ErrParam.WrapMsg("init")); });
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "参数错误,init");
}

TEST(Database, BoundValuesAndClose) {
  TempDir d;
  auto m = database::OpenConnection(d / "x.db");
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(database::Exec(m->DB(), "CREATE TABLE t (a TEXT, b INTEGER)"));
  const std::string tricky = "x'); DROP TABLE t; --";
  ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO t VALUES (?, ?)", {tricky, int64_t{42}}));
  auto st = database::Stmt::Prepare(m->DB(), "SELECT a, b FROM t");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), tricky);
  EXPECT_EQ(st->Int(1), 42);
  *st = database::Stmt();
  EXPECT_TRUE(m->Close().has_value());
  EXPECT_EQ(m->DB(), nullptr);
  EXPECT_FALSE(database::Exec(m->DB(), "SELECT 1").has_value());
  EXPECT_TRUE(m->Close().has_value());  // closing twice is harmless
}

// The one reader every table's rows go through: a value that is not what
// the field holds is an error naming the column, never "" or 0.
TEST(RowScanner, StrictTextAndNumbers) {
  TempDir d;
  auto m = database::OpenConnection(d / "x.db");
  ASSERT_TRUE(m.has_value());
  struct Case {
    const char* value;  // SQL expression stored in an untyped column
    bool number;        // read as a number (else as text)
    const char* want;   // the value read, or the error text
    bool ok;
  } cases[] = {
      {"7", true, "7", true},
      {"'42'", true, "42", true},
      {"-3", true, "-3", true},
      {"2.0", true, "2", true},
      {"2.5", true, "sql: Scan error on column index 0, name \"v\": converting driver.Value type float64 (2.5) to a "
                    "int64: invalid syntax", false},
      {"NULL", true, "sql: Scan error on column index 0, name \"v\": converting NULL to int64 is unsupported", false},
      {"'abc'", true, "sql: Scan error on column index 0, name \"v\": converting driver.Value type string (\"abc\") "
                      "to a int64: invalid syntax", false},
      {"''", true, "sql: Scan error on column index 0, name \"v\": converting driver.Value type string (\"\") to a "
                   "int64: invalid syntax", false},
      {"' 4'", true, "sql: Scan error on column index 0, name \"v\": converting driver.Value type string (\" 4\") "
                     "to a int64: invalid syntax", false},
      {"'卷'", false, "卷", true},
      {"''", false, "", true},
      {"5", false, "5", true},
      {"NULL", false, "sql: Scan error on column index 0, name \"v\": converting NULL to string is unsupported", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.number ? " as number" : " as text"));
    auto st = database::Stmt::Prepare(m->DB(), std::string("SELECT ") + c.value + " AS v, 'after'");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(*st->Step());
    database::RowScanner r(*st);
    int64_t n = 0;
    std::string t, after;
    if (c.number)
      r.integer(0, "v", n);
    else
      r.text(0, "v", t);
    r.text(1, "after", after);  // a failed read stops the row: later fields stay untouched
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(c.number ? std::to_string(n) : t, c.want);
      EXPECT_EQ(after, "after");
    } else {
      EXPECT_EQ(r.status().error().text(), c.want);
      EXPECT_EQ(after, "");
    }
  }
}

// A backup whose check fails leaves nothing behind: no file at the name, no
// temporary beside it; the source's tables come from the initialiser.
TEST(DatabaseBackup, CheckedBeforeItGetsItsName) {
  TempDir d;
  const std::string src = d / "src.db";
  {
    auto m = database::OpenConnection(src);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(database::Exec(m->DB(), "CREATE TABLE t (k TEXT)").has_value());
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO t VALUES ('secret'), ('two')").has_value());
  }
  const auto init = [](sqlite3* db) { return database::Exec(db, "CREATE TABLE IF NOT EXISTS made (x)"); };
  std::filesystem::create_directory(d / "out");

  auto bad = database::Backup(src, d / "out/b.db", init, {"t", "absent"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("缺少表 absent"), std::string::npos) << bad.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(d / "out"));

  auto ok = database::Backup(src, d / "out/b.db", init, {"t", "made"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->rows, (std::map<std::string, int64_t>{{"t", 2}, {"made", 0}}));
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(d / "out/b.db")), ok->bytes);
  struct stat st {};
  ASSERT_EQ(::stat((d / "out/b.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d / "out")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"b.db"});

  // A missing source is not created to be copied.
  auto none = database::Backup(d / "none.db", d / "out/c.db", init, {"t"});
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(std::filesystem::exists(d / "none.db"));
  EXPECT_FALSE(std::filesystem::exists(d / "out/c.db"));
}
