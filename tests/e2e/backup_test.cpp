// `vopa backup -f FILE` on the simulated appliance: an owner-only, checked
// copy that never replaces a file, also while other commands write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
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
                "警告: 备份文件未加密，其中全部数据密钥和 CHAP 密码都是明文；请像密钥一样妥善保管，或用 -r 指定 age "
                "接收者加密\n");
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

// An operator's age identity, made with the stock age-keygen outside the
// sandbox: the key file and its public recipient.
struct Identity {
  std::string keyFile, recipient;
};
Identity newIdentity(const std::string& dir, const std::string& name) {
  const std::string key = dir + "/" + name + ".key";
  Result k = spawn({"age-keygen", "-o", key}, "", std::chrono::seconds(10));
  EXPECT_EQ(k.status, 0) << k.err;
  Result pub = spawn({"age-keygen", "-y", key}, "", std::chrono::seconds(10));
  EXPECT_EQ(pub.status, 0) << pub.err;
  return {key, pub.out.substr(0, pub.out.find('\n'))};
}

// The stock age decrypts `file` with `id` into a database file beside it.
std::string decrypt(const std::string& file, const Identity& id, const std::string& tag) {
  const std::string plain = file + "." + tag + ".db";
  Result d = spawn({"age", "-d", "-i", id.keyFile, "-o", plain, file}, "", std::chrono::seconds(30));
  EXPECT_EQ(d.status, 0) << file << " with " << id.keyFile << ": " << d.err;
  return plain;
}

// Encrypted to one or two recipients given by -r, -R or the configuration:
// each identity alone decrypts a whole, checked copy with every row; the
// file never holds the database in clear, and neither the output nor the
// audit row nor the log holds a key.
TEST(Backup, EncryptedToEachRecipientAndReadableByEachIdentity) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}, {"vol2"}},
                                     .hosts = {{"hostb", "iqn.1994-05.com.example:hostb", "chapuser1", "chapsecret123"}},
                                     .mappings = {{"hostb", "vol1"}}}));
  ASSERT_EQ(sb.sh("mkdir -p /mdata/keep").status, 0);
  const Identity a = newIdentity(sb.dir(), "a"), b = newIdentity(sb.dir(), "b"), other = newIdentity(sb.dir(), "c");
  ASSERT_EQ(sb.sh(fmt::format("printf '# operators\\n\\n{}\\n  {}  \\n' > /mdata/keep/recipients", a.recipient,
                              b.recipient))
                .status,
            0);
  const auto key = sb.query("SELECT key FROM tbl_volume WHERE volume_name = 'vol1'")[0][0];
  const std::string cfg = sb.defaultConfig();

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string config;  // [backup] recipients
    std::vector<Identity> readers;
  } cases[] = {
      {"one", {"-r", a.recipient}, "", {a}},
      {"two", {"-r", a.recipient, "-r", b.recipient}, "", {a, b}},
      {"file", {"-R", "/mdata/keep/recipients"}, "", {a, b}},
      {"flag and file, each once", {"-r", b.recipient, "-R", "/mdata/keep/recipients"}, "", {b, a}},
      {"configured", {}, fmt::format("\n[backup]\nrecipients = [\"{}\"]\n", b.recipient), {b}},
      {"flag over configuration", {"-r", a.recipient}, fmt::format("\n[backup]\nrecipients = [\"{}\"]\n", b.recipient), {a}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.setConfig(cfg + c.config);
    const std::string file = fmt::format("/mdata/keep/b{}.age", n++);
    std::vector<std::string> args{"-o", "json", "backup", "-f", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = sb.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["result"]["encrypted"], true);
    std::vector<std::string> want;
    for (const auto& id : c.readers) want.push_back(id.recipient);
    EXPECT_EQ(doc["result"]["recipients"].get<std::vector<std::string>>(), want);
    EXPECT_FALSE(doc.contains("warnings")) << r.out;

    const std::string host = sb.dir() + "/fs" + file;
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(doc["result"]["bytes"], st.st_size);
    const std::string bytes = sb.sh("cat " + file).out;
    EXPECT_TRUE(bytes.starts_with("age-encryption.org/v1\n")) << bytes.substr(0, 40);
    EXPECT_FALSE(contains(bytes, "SQLite format 3"));
    EXPECT_FALSE(contains(bytes, "chapsecret123"));
    EXPECT_FALSE(contains(bytes, key));
    for (const auto& id : c.readers) {
      const std::string plain = decrypt(host, id, id.keyFile.substr(id.keyFile.size() - 5, 1));
      EXPECT_EQ(queryFile(plain, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
      EXPECT_EQ(queryFile(plain, kRows), sb.query(kRows));
      EXPECT_EQ(queryFile(plain, "SELECT count(*) FROM tbl_audit_log")[0][0],
                std::to_string(doc["result"]["rows"]["audit_logs"].get<int>()));
    }
    Result wrong = spawn({"age", "-d", "-i", other.keyFile, host}, "", std::chrono::seconds(10));
    EXPECT_NE(wrong.status, 0);
    // The temporary name is gone; only the published files are left.
    EXPECT_EQ(sb.sh("ls -A /mdata/keep | grep -c '^\\.'").out, "0\n");
    // The audit row names the file and the public recipients.
    const auto row = backupAudit(sb).back();
    EXPECT_EQ(row, fmt::format("系统管理|数据库|数据库备份|{}|成功|备份数据库到[{}]（age 加密给 {}）成功！", file, file,
                               fmt::join(want, ", ")));
  }
  sb.setConfig(cfg);
  // Text mode names the recipients instead of the plain copy's warning.
  Result t = sb.run({"backup", "-f", "/mdata/keep/t.age", "-r", a.recipient});
  EXPECT_TRUE(contains(t.out, "已用 age 加密给 1 个接收者: " + a.recipient + "\n")) << t.out;
  EXPECT_FALSE(contains(t.out, "警告"));
  const std::string textCopy = decrypt(sb.dir() + "/fs/mdata/keep/t.age", a, "t");
  EXPECT_EQ(queryFile(textCopy, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(queryFile(textCopy, kRows), sb.query(kRows));
  const std::string log = sb.log();
  EXPECT_FALSE(contains(log, key));
  EXPECT_FALSE(contains(log, "chapsecret123"));
  EXPECT_FALSE(contains(log, "AGE-SECRET-KEY"));
}

// Refused before anything is written: a recipient that is not an age
// X25519 public key (an identity included), an unreadable or bad
// recipients file, a configured recipient that is not one, no age program;
// an age that writes anything but an age file fails the backup. No file,
// no temporary file is left.
TEST(Backup, EncryptionRefusalsLeaveNoFile) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}}}));
  const Identity a = newIdentity(sb.dir(), "a");
  std::ifstream keyIn(a.keyFile);
  std::string identityLine;
  for (std::string line; std::getline(keyIn, line);)
    if (line.starts_with("AGE-SECRET-KEY-")) identityLine = line;
  ASSERT_FALSE(identityLine.empty());
  ASSERT_EQ(sb.sh(fmt::format("mkdir -p /mdata/keep /mdata/fakeage && printf 'bad line\\n' > /mdata/keep/bad && "
                              "printf '# nothing\\n' > /mdata/keep/empty && "
                              "printf '#!/bin/sh\\nwhile [ $# -gt 1 ]; do shift; done\\ncat > \"$1\"\\n' > "
                              "/mdata/fakeage/age && chmod 755 /mdata/fakeage/age"))
                .status,
            0);
  const std::string vopa = fmt::format("'{}'", VOPA_BINARY);
  const std::string simOnly = fmt::format("PATH={}/sim/bin", VOPA_SOURCE_DIR);
  struct Case {
    std::string name, script, error;
  } cases[] = {
      {"not a recipient", vopa + " backup -f /mdata/keep/x -r age1nope", "错误: 第 1 个 -r 不是 age X25519 接收者 (age1...)\n"},
      {"an identity instead", vopa + " backup -f /mdata/keep/x -r " + a.recipient + " -r " + identityLine,
       "错误: 第 2 个 -r 不是 age X25519 接收者 (age1...)\n"},
      {"an option in disguise", vopa + " backup -f /mdata/keep/x -r=-o/etc/passwd",
       "错误: 第 1 个 -r 不是 age X25519 接收者 (age1...)\n"},
      {"unreadable file", vopa + " backup -f /mdata/keep/x -R /mdata/keep/none",
       "错误: 无法读取接收者文件 /mdata/keep/none: No such file or directory\n"},
      {"bad line", vopa + " backup -f /mdata/keep/x -R /mdata/keep/bad",
       "错误: 接收者文件 /mdata/keep/bad 第 1 行不是 age X25519 接收者 (age1...)\n"},
      {"no recipient in the file", vopa + " backup -f /mdata/keep/x -R /mdata/keep/empty",
       "错误: 接收者文件 /mdata/keep/empty 中没有接收者\n"},
      {"no age", simOnly + " " + vopa + " backup -f /mdata/keep/x -r " + a.recipient,
       "正在备份数据库...\n错误: 数据库备份失败: 参数错误,未找到加密程序 age，请安装 Debian 软件包 age\n"},
      {"age writes no age file", "PATH=/mdata/fakeage:$PATH " + vopa + " backup -f /mdata/keep/x -r " + a.recipient,
       "正在备份数据库...\n错误: 数据库备份失败: 出现未知错误,备份文件检查失败: 加密文件不是 age v1 格式\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = sb.sh(c.script);
    EXPECT_EQ(r.out, c.error) << r.err;
    EXPECT_EQ(sb.sh("ls -A /mdata/keep").out, "bad\nempty\n");
  }
  std::string bad = sb.defaultConfig() + "\n[backup]\nrecipients = [\"" + identityLine + "\"]\n";
  sb.setConfig(bad);
  Result r = sb.run({"backup", "-f", "/mdata/keep/x"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out + r.err, "配置项 backup.recipients 无效")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "第 1 项不是 age X25519 接收者")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, identityLine.substr(20))) << "the identity is shown";
  EXPECT_EQ(sb.sh("ls -A /mdata/keep").out, "bad\nempty\n");
}

}  // namespace
}  // namespace vopa::e2e
