// `vopa backup -f FILE` on the simulated appliance: an owner-only, checked
// copy that never replaces a file, also while other commands write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "appliance.h"
#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Rows of a query on a database file outside the sandbox, as text.
std::vector<std::vector<std::string>> queryFile(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << (db ? sqlite3_errmsg(db) : "open failed");
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

const char* kRows =
    "SELECT 'v', volume_name, lun, device, key, algorithm FROM tbl_volume UNION ALL "
    "SELECT 'h', hostname, iqn, chap_username, chap_password, '' FROM tbl_host UNION ALL "
    "SELECT 'm', volume_name, hostname, '', '', '' FROM tbl_mapping ORDER BY 1, 2";

std::vector<std::string> backupAudit(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& r : sb.query("SELECT module, category, action, target, result, detail FROM tbl_audit_log "
                                "WHERE action = '数据库备份' ORDER BY id"))
    out.push_back(fmt::format("{}", fmt::join(r, "|")));
  return out;
}

TEST(Backup, OwnerOnlyCheckedCopyThatNeverReplacesAFile) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}},
                                     .hosts = {{"hostb", "iqn.1994-05.com.example:hostb", "chapuser1", "chapsecret123"}},
                                     .mappings = {{"hostb", "vol1"}}}));
  ASSERT_EQ(sb.sh("mkdir -p /mdata/keep && ln -s /mdata/keep/elsewhere.db /mdata/keep/link.db").status, 0);
  const std::string dir = sb.dir() + "/fs/mdata/keep";

  // Whatever the umask, the copy is the owner's alone.
  Result r = sb.sh(fmt::format("umask 0; '{}' backup -f /mdata/keep/vopa.db", VOPA_BINARY));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "正在备份数据库...\n数据库备份成功!\n备份文件: /mdata/keep/vopa.db\n大小: " +
                std::to_string(fs::file_size(dir + "/vopa.db")) +
                " 字节\n加密卷: 1 个, 主机: 1 个, 映射: 1 个, 用户: 0 个\n"
                "注意: 备份文件含有全部数据密钥，请像密钥一样妥善保管\n");
  struct stat sbuf {};
  ASSERT_EQ(::stat((dir + "/vopa.db").c_str(), &sbuf), 0);
  EXPECT_EQ(sbuf.st_mode & 07777, 0600u);
  // Rows, keys and CHAP passwords included, as in the database; every table.
  EXPECT_EQ(queryFile(dir + "/vopa.db", kRows), sb.query(kRows));
  EXPECT_EQ(queryFile(dir + "/vopa.db", "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(queryFile(dir + "/vopa.db", "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'tbl_%' "
                                        "ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"tbl_audit_log"}, {"tbl_host"}, {"tbl_mapping"}, {"tbl_user"}, {"tbl_volume"}}));
  EXPECT_FALSE(contains(r.out, "chapsecret123"));
  EXPECT_EQ(backupAudit(sb), (std::vector<std::string>{
                                 "系统管理|数据库|数据库备份|/mdata/keep/vopa.db|成功|备份数据库到[/mdata/keep/vopa.db]成功！"}));

  // Refused: an existing file, a link (even to nothing), a missing
  // directory. Nothing is written there, and nothing is left behind.
  const auto copy = fs::last_write_time(dir + "/vopa.db");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/mdata/keep/vopa.db", "错误: 数据库备份失败: 参数错误,文件 /mdata/keep/vopa.db 已存在\n"},
      {"/mdata/keep/link.db", "错误: 数据库备份失败: 参数错误,文件 /mdata/keep/link.db 已存在\n"},
      {"/mdata/nowhere/vopa.db", "错误: 数据库备份失败: 参数错误,目录 /mdata/nowhere 不存在\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result refused = sb.run({"backup", "-f", c.path});
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, "正在备份数据库...\n" + c.error);
    EXPECT_EQ(backupAudit(sb).back().substr(0, backupAudit(sb).back().find("|失败|")),
              "系统管理|数据库|数据库备份|" + c.path);
  }
  EXPECT_EQ(fs::last_write_time(dir + "/vopa.db"), copy);
  EXPECT_FALSE(fs::exists(dir + "/elsewhere.db"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"vopa.db", "link.db"}));

  // For scripts: the document, and status 1 for a refusal.
  Result j = sb.run({"-o", "json", "backup", "-f", "/mdata/keep/second.db"});
  EXPECT_EQ(j.status, 0) << j.out;
  json doc = json::parse(j.out);
  EXPECT_EQ(doc["command"], "backup");
  EXPECT_EQ(doc["params"], json::parse(R"({"file": "/mdata/keep/second.db"})"));
  EXPECT_EQ(doc["result"]["file"], "/mdata/keep/second.db");
  EXPECT_EQ(doc["result"]["rows"]["volumes"], 1);
  EXPECT_EQ(doc["result"]["rows"]["mappings"], 1);
  EXPECT_GT(doc["result"]["rows"]["audit_logs"].get<int>(), 3);
  j = sb.run({"-o", "json", "backup", "-f", "/mdata/keep/second.db"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(json::parse(j.out)["error"]["kind"], "conflict");
}

// Copies taken while another process creates and deletes hosts are each
// whole: intact, and holding a state the database really passed through.
TEST(Backup, ConsistentWhileAnotherCommandWrites) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  ASSERT_EQ(sb.run({"host", "create", "-n", "hosta", "-i", "iqn.1994-05.com.example:hosta"}).status, 0);
  Result r = sb.sh(fmt::format(
      "V='{}'; mkdir /mdata/bk; "
      "( for i in $(seq 1 10); do $V host create -n loop$i -i iqn.1994-05.com.example:loop$i; "
      "$V host delete -n loop$i; done > /mdata/bk/writer.out 2>&1; touch /mdata/bk/writer.done ) & "
      "n=0; while [ ! -e /mdata/bk/writer.done ] && [ $n -lt 60 ]; do n=$((n+1)); "
      "$V backup -f /mdata/bk/b$n.db > /mdata/bk/b$n.out 2>&1; done; wait; echo $n",
      VOPA_BINARY));
  ASSERT_EQ(r.status, 0) << r.err;
  const int n = std::stoi(r.out);
  const std::string dir = sb.dir() + "/fs/mdata/bk";
  EXPECT_GE(n, 3) << "too few copies during the writes";
  Result writer = sb.sh("cat /mdata/bk/writer.out");
  EXPECT_FALSE(contains(writer.out, "错误")) << writer.out;
  EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), (std::vector<std::vector<std::string>>{{"hosta"}}));

  std::set<size_t> hostCounts;
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    const std::string copy = fmt::format("{}/b{}.db", dir, i);
    Result out = sb.sh(fmt::format("cat /mdata/bk/b{}.out", i));
    ASSERT_TRUE(contains(out.out, "数据库备份成功!")) << out.out;
    EXPECT_EQ(queryFile(copy, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    // hosta, and at most the one loop host that existed at that moment.
    const auto hosts = queryFile(copy, "SELECT hostname FROM tbl_host ORDER BY hostname");
    ASSERT_GE(hosts.size(), 1u);
    EXPECT_EQ(hosts[0][0], "hosta");
    EXPECT_LE(hosts.size(), 2u);
    hostCounts.insert(hosts.size());
    // Audit rows are appended one by one: a whole copy has no gap.
    const auto ids = queryFile(copy, "SELECT count(*), max(id) FROM tbl_audit_log");
    EXPECT_EQ(ids[0][0], ids[0][1]);
  }
}

// The live database is only read. An older release's file (no algorithm
// name column, no user table) keeps its schema and rows; the copy gets what
// the current commands expect. On a read-only mount, where even the audit
// row cannot be written, the backup still succeeds and leaves the file as
// it was, to the byte and the modification time.
TEST(Backup, TheLiveDatabaseIsOnlyRead) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}},
                                     .hosts = {{"hostb", "iqn.1994-05.com.example:hostb", "", ""}},
                                     .mappings = {{"hostb", "vol1"}}}));
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db 'ALTER TABLE tbl_volume DROP COLUMN algorithm_name; "
                  "DROP TABLE IF EXISTS tbl_user' && mkdir /mdata/bk")
                .status,
            0);
  const std::string live = sb.dir() + "/fs/mdata/db/vopa.db";
  const auto columns = [](const std::string& file) {
    return queryFile(file, "SELECT group_concat(name) FROM pragma_table_info('tbl_volume')")[0][0];
  };
  const auto tables = [](const std::string& file) {
    return queryFile(file, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND "
                           "name LIKE 'tbl_%' ORDER BY name)")[0][0];
  };
  const std::string oldColumns = columns(live);
  ASSERT_FALSE(contains(oldColumns, "algorithm_name"));
  const auto rows = queryFile(live, kRows);

  // Writable: only the backup's audit row is added to the live file.
  Result r = sb.run({"backup", "-f", "/mdata/bk/one.db"});
  ASSERT_TRUE(contains(r.out, "数据库备份成功!")) << r.out;
  EXPECT_EQ(columns(live), oldColumns);
  EXPECT_EQ(tables(live), "tbl_audit_log,tbl_host,tbl_mapping,tbl_volume");
  EXPECT_EQ(queryFile(live, kRows), rows);
  const std::string one = sb.dir() + "/fs/mdata/bk/one.db";
  EXPECT_EQ(columns(one), oldColumns + ",algorithm_name");
  EXPECT_EQ(tables(one), "tbl_audit_log,tbl_host,tbl_mapping,tbl_user,tbl_volume");
  EXPECT_EQ(queryFile(one, kRows), rows);
  EXPECT_EQ(queryFile(one, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

  // Read-only: nothing can change the file, and the copy is still made.
  const std::string bytes = sb.sh("base64 -w0 /mdata/db/vopa.db").out;
  const auto mtime = fs::last_write_time(live);
  r = sb.sh(fmt::format("mount --bind /mdata/db /mdata/db && mount -o remount,bind,ro /mdata/db && "
                        "'{}' backup -f /mdata/bk/two.db",
                        VOPA_BINARY));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "数据库备份成功!")) << r.out;
  EXPECT_EQ(sb.sh("base64 -w0 /mdata/db/vopa.db").out, bytes);
  EXPECT_EQ(fs::last_write_time(live), mtime);
  const std::string two = sb.dir() + "/fs/mdata/bk/two.db";
  EXPECT_EQ(columns(two), oldColumns + ",algorithm_name");
  EXPECT_EQ(queryFile(two, kRows), rows);
  EXPECT_EQ(queryFile(two, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

}  // namespace
}  // namespace vopa::e2e
