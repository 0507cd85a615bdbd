// `vopa user` on the simulated appliance: safe-box directories on a real XFS
// data file system, the quota, the Samba account and the row appear and go
// together; the password reaches smbpasswd's standard input and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "sandbox.h"

using vopa::e2e::Call;
using vopa::e2e::Result;
using vopa::e2e::Sandbox;
using nlohmann::json;

namespace {

constexpr const char* kPassword = "Quiet9Harbor@";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string describe(const Result& r) { return fmt::format("status {}\nstdout:\n{}stderr:\n{}", r.status, r.out, r.err); }

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::vector<std::string>> auditRows(const Sandbox& sb) {
  return sb.query("SELECT module, category, action, target, detail, result FROM tbl_audit_log ORDER BY id");
}

std::vector<std::string> callLines(const Sandbox& sb, const std::string& prog = "") {
  std::vector<std::string> out;
  for (const Call& c : sb.calls(prog)) {
    std::string line = c.prog;
    for (const auto& a : c.argv) line += " " + a;
    out.push_back(line);
  }
  return out;
}

// The harness's image holds 300 MiB; whole-GB quotas need a larger (sparse) one.
void useLargeXfs(Sandbox& sb, const std::string& size = "20G") {
  const std::string img = sb.dir() + "/xfs.img";
  auto t = vopa::e2e::spawn({"truncate", "-s", size, img + ".large"}, "", std::chrono::seconds(30));
  ASSERT_EQ(t.status, 0) << t.err;
  auto mk = vopa::e2e::spawn({"mkfs.xfs", "-q", "-f", img + ".large"}, "", std::chrono::seconds(120));
  ASSERT_EQ(mk.status, 0) << mk.err;
  ASSERT_EQ(std::rename((img + ".large").c_str(), img.c_str()), 0);
}

Result create(Sandbox& sb, const std::string& name, const std::string& quota = "10",
              const std::string& pwd = kPassword) {
  return sb.run({"user", "create", "-n", name, "-p", pwd, "-q", quota});
}

// "mode uid gid kind" of each path inside the sandbox, then the link's target.
std::string boxState(Sandbox& sb, int suid) {
  const std::string n = std::to_string(suid);
  return sb.sh("cd / && for p in /mdata/edata-fs/cipher/user" + n + " /mdata/edata/plain/user" + n +
               " /mdata/edata/cipher/user" + n + "; do stat -c '%n %a %u %g %F' $p 2>&1; done; "
               "readlink /mdata/edata/cipher/user" + n + "; ls -A /mdata/edata-fs/cipher/user" + n +
               " /mdata/edata/plain/user" + n + " 2>&1")
      .out;
}

std::string freshBox(int suid) {
  const std::string n = std::to_string(suid);
  return "/mdata/edata-fs/cipher/user" + n + " 700 " + n + " " + n + " directory\n" +  //
         "/mdata/edata/plain/user" + n + " 700 0 0 directory\n" +                        //
         "/mdata/edata/cipher/user" + n + " 777 0 0 symbolic link\n" +                   //
         "/mdata/edata-fs/cipher/user" + n + "\n" +                                      //
         "/mdata/edata-fs/cipher/user" + n + ":\n\n/mdata/edata/plain/user" + n + ":\n";
}

json smbState(Sandbox& sb) { return json::parse(sb.sh("cat $VOPA_SIM_STATE/smb.json").out); }

// The account's lines in passwd, group and shadow as the sandbox's system
// sees them (shadow's day of change left out).
std::string unixAccount(Sandbox& sb, int suid) {
  const std::string n = "user" + std::to_string(suid);
  return sb.sh("getent passwd " + n + "; getent group " + n + "; grep '^" + n + ":' /etc/shadow | cut -d: -f1,2").out;
}
const std::string kAccount500 = "user500:x:500:500::/:/usr/sbin/nologin\nuser500:x:500:\nuser500:!\n";

// Everything below the box directories' roots, as `find` lists it.
std::string boxTree(Sandbox& sb) { return sb.sh("find /mdata/edata /mdata/edata-fs 2>/dev/null | sort").out; }

TEST(User, CreateListDeleteAndReuseOfTheSuid) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb));

  Result g = sb.run({"user", "get"});
  EXPECT_EQ(g.out, "正在查询用户列表...\n没有找到用户\n") << describe(g);

  Result c = create(sb, "alice");
  ASSERT_EQ(c.status, 0) << describe(c);
  EXPECT_EQ(c.out, "正在创建用户...\n用户创建成功!\n用户ID: 1\n用户名: alice\n系统用户ID: 500\n磁盘配额: 10 GB\n");
  EXPECT_EQ(c.err, "");
  auto rows = sb.query("SELECT uid, name, suid, bquota, status, length(sig), length(sek), substr(password, 1, 10) "
                       "FROM tbl_user");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", "alice", "500", "10485760", "1", "64", "16", "$argon2id$"}}));
  EXPECT_EQ(boxState(sb, 500), freshBox(500));
  EXPECT_EQ(json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out),
            json::parse(R"({"/mdata/edata-fs": {"500": 10485760}})"));
  EXPECT_EQ(smbState(sb)["users"]["user500"]["enabled"], true);
  EXPECT_EQ(callLines(sb), (std::vector<std::string>{
                               "xfs_quota -x -c limit -u bsoft=0 bhard=10485760K isoft=0 ihard=0 500 /mdata/edata-fs",
                               "groupadd -r -g 500 user500",
                               "useradd -r -M -N -u 500 -g user500 -s /usr/sbin/nologin -d / user500",
                               "smbpasswd -a user500", "smbpasswd -e user500"}));
  // The Unix account Samba needs: system ids, no login, locked.
  EXPECT_EQ(unixAccount(sb, 500), kAccount500);

  ASSERT_EQ(create(sb, "bob", "2").status, 0);
  ASSERT_EQ(sb.sh("python3 -c \"import sqlite3; c = sqlite3.connect('/mdata/db/vopa.db'); "
                  "c.execute('UPDATE tbl_user SET status = 0 WHERE name = ?', ('bob',)); c.commit()\"")
                .status,
            0);
  g = sb.run({"user", "get"});
  EXPECT_TRUE(g.out.rfind("正在查询用户列表...\n\n用户列表 (共 2 个):\n+", 0) == 0) << g.out;
  EXPECT_TRUE(contains(g.out, "|      1 | alice  |        500 |           10 | 启用 |\n"
                              "|      2 | bob    |        501 |            2 | 禁用 |\n"))
      << g.out;
  EXPECT_TRUE(contains(g.out, "| 用户ID | 用户名 | 系统用户ID | 磁盘配额(GB) | 状态 |\n")) << g.out;

  sb.clearCalls();
  Result d = sb.run({"user", "delete", "-n", "alice"});
  EXPECT_EQ(d.out, "正在删除用户: alice (UID: 1)\n用户删除成功!\n") << describe(d);
  EXPECT_EQ(callLines(sb), (std::vector<std::string>{"smbpasswd -d user500", "smbstatus -b"}));
  EXPECT_EQ(sb.sh("ls -A /mdata/edata-fs/cipher /mdata/edata/plain /mdata/edata/cipher").out,
            "/mdata/edata-fs/cipher:\nuser501\n\n/mdata/edata/cipher:\nuser501\n\n/mdata/edata/plain:\nuser501\n");
  EXPECT_EQ(smbState(sb)["users"]["user500"]["enabled"], false);
  EXPECT_EQ(sb.query("SELECT name, suid FROM tbl_user"), (std::vector<std::vector<std::string>>{{"bob", "501"}}));
  EXPECT_EQ(unixAccount(sb, 500), kAccount500);  // kept, as the quota is

  // The freed number goes to the next user, with a fresh, empty box.
  ASSERT_EQ(sb.sh("mkdir -p /mdata/edata/plain/user500 && echo stale > /mdata/edata/plain/user500/f").status, 0);
  sb.clearCalls();
  c = create(sb, "carol", "1");
  EXPECT_TRUE(contains(c.out, "用户ID: 3\n用户名: carol\n系统用户ID: 500\n磁盘配额: 1 GB\n")) << describe(c);
  EXPECT_EQ(boxState(sb, 500), freshBox(500));
  EXPECT_EQ(callLines(sb, "smbpasswd"), (std::vector<std::string>{"smbpasswd -a user500", "smbpasswd -e user500"}));
  EXPECT_TRUE(sb.calls("useradd").empty());  // the kept account is used again
  EXPECT_TRUE(sb.calls("groupadd").empty());
  EXPECT_EQ(smbState(sb)["users"]["user500"]["enabled"], true);

  EXPECT_EQ(auditRows(sb), (std::vector<std::vector<std::string>>{
                               {"文件加密", "用户", "用户创建", "alice", "创建用户[alice]成功！", "成功"},
                               {"文件加密", "用户", "用户创建", "bob", "创建用户[bob]成功！", "成功"},
                               {"文件加密", "用户", "用户删除", "alice", "删除用户[alice]成功！", "成功"},
                               {"文件加密", "用户", "用户创建", "carol", "创建用户[carol]成功！", "成功"},
                           }));
}

TEST(User, RefusedCommandLinesTouchNothing) {
  Sandbox sb;
  const std::string pwdLine =
      "Pwd: 密码格式不正确，长度必须在8-32之间，只能包含@、大小写字母和数字，且必须包含至少两种字符类型的组合";
  const std::string nameLine = "Name: 用户名格式不正确，只能包含字母、数字、下划线和连字符";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  auto mk = [](std::string name, std::string pwd, std::string quota) {
    return std::vector<std::string>{"user", "create", "-n", name, "-p", pwd, "-q", quota};
  };
  const std::vector<Case> cases = {
      {mk("ab", kPassword, "1"), "错误: Name: 长度不能小于3\n"},
      {mk(std::string(51, 'a'), kPassword, "1"), "错误: Name: 长度不能大于50\n"},
      {mk("a.b", kPassword, "1"), "错误: " + nameLine + "\n"},
      {mk("abc", "abcdefgh", "1"), "错误: " + pwdLine + "\n"},
      {mk("abc", "Ab1@xyz", "1"), "错误: " + pwdLine + "\n"},
      {mk("abc", "abcd-1234", "1"), "错误: " + pwdLine + "\n"},
      {mk("abc", std::string(16, 'a') + std::string(17, '1'), "1"), "错误: " + pwdLine + "\n"},
      // These passwords pass: only the quota is reported.
      {mk("abc", "abcd1234", "0"), "错误: Quota: 该字段为必填项\n"},
      {mk("abc", "ABCD@@@@", "-1"), "错误: Quota: 验证失败（gt）\n"},
      {mk("abc", "1234@@@@", "1073741824"), "错误: Quota: 验证失败（lt）\n"},
      {mk("ab", "x", "0"), "错误: Name: 长度不能小于3; " + pwdLine + "; Quota: 该字段为必填项\n"},
      {{"user", "delete", "-n", "a.b"}, "错误: " + nameLine + "\n"},
      {{"user", "delete", "-n", "ghost"}, "错误: 获取用户信息失败: 参数错误,用户 ghost 不存在\n"},
  };
  for (const auto& c : cases) {
    Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
  }

  // Missing flags are the parser's business: the handler never runs.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"user", "create", "-n", "abc", "-p", kPassword}, {"user", "create", "-q", "1"}, {"user", "delete"}}) {
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_TRUE(sb.query("SELECT name FROM sqlite_master WHERE name = 'tbl_audit_log'").empty());
}

TEST(User, QuotaFailuresFailTheCreationAndStoreNothing) {
  Sandbox sb(/*useXfs=*/true);
  // 300 MiB: one GB is too much, and the largest accepted value passes validation.
  for (const std::string quota : {"1", "1073741823"}) {
    Result r = create(sb, "alice", quota);
    const std::string want = "正在创建用户...\n错误: 创建用户失败: 设置用户配额失败: 参数错误,配额大小 (" + quota +
                             " GB) 不能大于挂载分区总空间 (0.";
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << describe(r);
    EXPECT_TRUE(r.out.ends_with(" GB)\n")) << r.out;
  }

  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  sb.failNth("xfs_quota", "limit", 0, 1, "xfs_quota: cannot set limits: Operation not permitted");
  Result tool = create(sb, "bob", "1");
  EXPECT_TRUE(contains(tool.out, "错误: 创建用户失败: 设置用户配额失败: setquota 执行失败: exit status 1, 输出: "
                                 "xfs_quota: cannot set limits: Operation not permitted"))
      << describe(tool);
  sb.clearFailures();

  // A data path that is a mount point of another kind.
  std::string cfg = sb.defaultConfig();
  cfg.replace(cfg.find("edataPath = \"/mdata/edata-fs\""), 29, "edataPath = \"/mdata\"");
  sb.setConfig(cfg);
  Result other = create(sb, "carol", "1");
  EXPECT_EQ(other.out, "正在创建用户...\n错误: 创建用户失败: 设置用户配额失败: 出现未知错误,文件系统类型需要为xfs格式\n")
      << describe(other);

  EXPECT_TRUE(sb.calls("smbpasswd").empty());
  EXPECT_TRUE(sb.query("SELECT uid FROM tbl_user").empty());
  auto audit = auditRows(sb);
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[3], (std::vector<std::string>{
                          "文件加密", "用户", "用户创建", "carol",
                          "创建用户[carol]失败！[设置用户配额失败: 出现未知错误,文件系统类型需要为xfs格式]", "失败"}));
  EXPECT_TRUE(contains(sb.log(), "文件系统类型为 ")) << sb.log();
}

TEST(User, SambaFailuresAreOnlyWarnings) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));

  sb.failNth("smbpasswd", "-a user500", 0, 1, "Failed to add entry for user user500.");
  Result c = create(sb, "alice", "1");
  EXPECT_TRUE(contains(c.out, "用户创建成功!\n")) << describe(c);
  EXPECT_EQ(callLines(sb, "smbpasswd"), (std::vector<std::string>{"smbpasswd -a user500"}));
  EXPECT_TRUE(contains(sb.log(), "level=warning msg=\"添加smb用户失败: exit status 1, 输出: Failed to add entry for user "
                                 "user500.\" module=vnas"))
      << sb.log();
  EXPECT_EQ(sb.query("SELECT name, suid FROM tbl_user"), (std::vector<std::vector<std::string>>{{"alice", "500"}}));

  // Disabling fails on deletion: no session drop, but the box and the row go.
  sb.clearFailures();
  sb.failNth("smbpasswd", "-d user500", 0, 1, "Failed to find entry for user user500.");
  sb.clearCalls();
  Result d = sb.run({"user", "delete", "-n", "alice"});
  EXPECT_EQ(d.out, "正在删除用户: alice (UID: 1)\n用户删除成功!\n") << describe(d);
  EXPECT_EQ(callLines(sb), (std::vector<std::string>{"smbpasswd -d user500"}));
  EXPECT_FALSE(contains(sb.log(), "强制用户下线失败"));
  EXPECT_EQ(sb.sh("ls -A /mdata/edata-fs/cipher /mdata/edata/plain /mdata/edata/cipher").out,
            "/mdata/edata-fs/cipher:\n\n/mdata/edata/cipher:\n\n/mdata/edata/plain:\n");
  EXPECT_TRUE(sb.query("SELECT uid FROM tbl_user").empty());
}

// A step Samba needs that fails keeps the user and the success report, and
// tells the operator, last, what failed and how to repair it. The tool's own
// words go to the line and the log; the password goes nowhere.
TEST(User, SambaStepFailuresWarnTheOperator) {
  struct Case {
    std::string prog, match, output;
    std::string warning;  // what failed, as the line names it
    std::vector<std::string> samba;  // smbpasswd calls made
  };
  const std::string repair = "，用户 alice 无法通过 SMB 访问；请删除该用户 (vopa user delete -n alice) 后重新创建\n";
  const std::vector<Case> cases = {
      {"groupadd", "user500", "groupadd: GID '500' already exists",
       "系统账户 user500 创建失败 (groupadd: exit status 4, 输出: groupadd: GID '500' already exists)，因此未添加 Samba 账户",
       {}},
      {"useradd", "user500", "useradd: UID 500 is not unique",
       "系统账户 user500 创建失败 (useradd: exit status 4, 输出: useradd: UID 500 is not unique)，因此未添加 Samba 账户",
       {}},
      {"smbpasswd", "-a user500", "Failed to add entry for user user500.",
       "Samba 账户 user500 添加失败 (exit status 4, 输出: Failed to add entry for user user500.)",
       {"smbpasswd -a user500"}},
      {"smbpasswd", "-e user500", "Failed to find entry for user user500.",
       "Samba 账户 user500 启用失败 (exit status 4, 输出: Failed to find entry for user user500.)",
       {"smbpasswd -a user500", "smbpasswd -e user500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog + " " + c.match);
    Sandbox sb(/*useXfs=*/true);
    ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
    sb.failNth(c.prog, c.match, 0, 4, c.output);
    Result r = create(sb, "alice", "1");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "正在创建用户...\n用户创建成功!\n用户ID: 1\n用户名: alice\n系统用户ID: 500\n磁盘配额: 1 GB\n"
                     "警告: " + c.warning + repair)
        << describe(r);
    EXPECT_EQ(callLines(sb, "smbpasswd"), c.samba);
    EXPECT_EQ(sb.query("SELECT name, suid FROM tbl_user"), (std::vector<std::vector<std::string>>{{"alice", "500"}}));
    EXPECT_EQ(auditRows(sb), (std::vector<std::vector<std::string>>{
                                 {"文件加密", "用户", "用户创建", "alice", "创建用户[alice]成功！", "成功"}}));
    EXPECT_TRUE(contains(sb.log(), "level=warning msg=\"")) << sb.log();
    EXPECT_TRUE(contains(sb.log(), c.output)) << sb.log();
    EXPECT_FALSE(contains(sb.log() + r.out, kPassword));

    // The repair the line names works once the cause is gone.
    sb.clearFailures();
    ASSERT_EQ(sb.run({"user", "delete", "-n", "alice"}).status, 0);
    Result again = create(sb, "alice", "1");
    EXPECT_TRUE(again.out.ends_with("磁盘配额: 1 GB\n")) << describe(again);
    EXPECT_EQ(smbState(sb)["users"]["user500"]["enabled"], true);
    EXPECT_EQ(unixAccount(sb, 500), kAccount500);
  }
}

// A user stored whose details cannot be read back (here another writer
// renames the row as it is inserted) is still a creation: the operator is
// warned, and the audit trail records it like any other.
TEST(User, ACreationWhoseReadBackFailsIsAudited) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  ASSERT_EQ(sb.run({"user", "get"}).status, 0);  // the tables
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"CREATE TRIGGER moved AFTER INSERT ON tbl_user BEGIN "
                  "UPDATE tbl_user SET name = NEW.name || '_moved' WHERE uid = NEW.uid; END\"")
                .status,
            0);
  for (const bool asJson : {false, true}) {
    SCOPED_TRACE(asJson ? "json" : "text");
    const std::string name = asJson ? "bob" : "alice";
    std::vector<std::string> args{"user", "create", "-n", name, "-p", kPassword, "-q", "1"};
    if (asJson) args.insert(args.begin(), {"-o", "json"});
    Result r = sb.run(args);
    if (asJson) {
      const json doc = json::parse(r.out);
      EXPECT_EQ(doc["ok"], true) << r.out;
      EXPECT_EQ(doc["warnings"][0], "获取用户信息失败: 参数错误,用户 bob 不存在") << r.out;
    } else {
      EXPECT_EQ(r.out, "正在创建用户...\n警告: 获取用户信息失败: 参数错误,用户 alice 不存在\n") << describe(r);
    }
    EXPECT_EQ(auditRows(sb).back(),
              (std::vector<std::string>{"文件加密", "用户", "用户创建", name, "创建用户[" + name + "]成功！", "成功"}));
  }
  EXPECT_EQ(auditRows(sb).size(), 2u);
  EXPECT_EQ(sb.query("SELECT name FROM tbl_user ORDER BY uid"),
            (std::vector<std::vector<std::string>>{{"alice_moved"}, {"bob_moved"}}));
}

// A box directory that cannot be made with its mode and owner fails the
// creation with the box failure; what the run made is gone again and
// nothing after the box step ran.
TEST(User, BoxDirectoryFailureFailsTheCreationAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string prepare;  // inside the sandbox, before the command
    std::string wrap;     // in front of the vopa command line
    std::string logged;   // the step's error in the log
  };
  const std::vector<Case> cases = {
      {"a file where the cipher directories go", "touch /mdata/edata-fs/cipher", "",
       "makeDirs error: mkdir /mdata/edata-fs/cipher/user500: Not a directory"},
      // Without CAP_CHOWN, as on a data file system that squashes root.
      {"the owner cannot be set", "", "setpriv --inh-caps -chown --bounding-set -chown -- ",
       "makeDirs error: chown /mdata/edata-fs/cipher/user500: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb(/*useXfs=*/true);
    ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
    if (!c.prepare.empty()) {
      ASSERT_EQ(sb.sh(c.prepare).status, 0);
    }
    const std::string before = boxTree(sb);
    Result r = sb.sh(fmt::format("{}'{}' user create -n alice -p '{}' -q 1", c.wrap, VOPA_BINARY, kPassword));
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "正在创建用户...\n错误: 创建用户失败: 创建保险箱目录失败\n") << describe(r);
    EXPECT_EQ(boxTree(sb), before);
    EXPECT_TRUE(contains(sb.log(), "level=error msg=\"" + c.logged + "\" module=vnas")) << sb.log();
    EXPECT_TRUE(sb.calls().empty()) << "no quota, account or Samba step";
    EXPECT_TRUE(sb.query("SELECT uid FROM tbl_user").empty());
    EXPECT_EQ(auditRows(sb), (std::vector<std::vector<std::string>>{{"文件加密", "用户", "用户创建", "alice",
                                                                      "创建用户[alice]失败！[创建保险箱目录失败]", "失败"}}));
  }
}

// The row insert fails after the box, the quota and the Samba account were
// made: all three go again, so no account with the typed password is left
// that no `user delete` could find.
TEST(User, FailedInsertLeavesNothing) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  ASSERT_TRUE(contains(create(sb, "bob", "1").out, "用户创建成功")) << "makes the database";
  const std::string before = boxTree(sb);
  const json smbBefore = smbState(sb);
  const std::string quotaBefore = sb.sh("cat $VOPA_SIM_STATE/quota.json").out;
  const auto rowsBefore = sb.query("SELECT name FROM tbl_user");
  ASSERT_EQ(sb.exec({"sqlite3", "/mdata/db/vopa.db",
                     "CREATE TRIGGER injected BEFORE INSERT ON tbl_user BEGIN SELECT RAISE(ABORT, 'injected'); END"})
                .status,
            0);
  sb.clearCalls();
  Result r = create(sb, "alice", "1");
  EXPECT_TRUE(r.out.starts_with("正在创建用户...\n错误: 创建用户失败: ")) << describe(r);
  EXPECT_TRUE(contains(r.out, "injected")) << describe(r);
  EXPECT_EQ(boxTree(sb), before);
  EXPECT_EQ(smbState(sb)["users"], smbBefore["users"]);
  const json quota = json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out);
  for (const auto& [mount, ids] : quota.items())
    for (const auto& [id, kib] : ids.items())
      if (id != "500") { EXPECT_EQ(kib, 0) << "quota of " << id << " left: " << quotaBefore; }
  EXPECT_EQ(sb.query("SELECT name FROM tbl_user"), rowsBefore);
  EXPECT_TRUE(contains(callLines(sb, "smbpasswd").back(), "smbpasswd -x user501")) << describe(r);
}

TEST(User, DeletionDropsOnlyTheSessionsOfThatAccount) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  ASSERT_EQ(create(sb, "alice", "1").status, 0);
  ASSERT_EQ(sb.sh("simctl add-session user500 10.0.0.5 && simctl add-session user5000 10.0.0.6 && "
                  "simctl add-session user50 10.0.0.8 && simctl add-session user500 10.0.0.7")
                .status,
            0);
  sb.clearCalls();
  Result d = sb.run({"user", "delete", "-n", "alice"});
  EXPECT_EQ(d.out, "正在删除用户: alice (UID: 1)\n用户删除成功!\n") << describe(d);
  EXPECT_EQ(callLines(sb), (std::vector<std::string>{"smbpasswd -d user500", "smbstatus -b",
                                                     "smbcontrol smbd kill-client-ip 10.0.0.5",
                                                     "smbcontrol smbd kill-client-ip 10.0.0.7"}));
  const json smb = smbState(sb);
  std::set<std::string> left;
  for (const auto& s : smb["sessions"]) left.insert(s["user"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{"user5000", "user50"}));
}

TEST(User, PasswordReachesOnlySmbpasswdStandardInput) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  Result c = create(sb, "alice", "1");
  ASSERT_TRUE(contains(c.out, "用户创建成功!")) << describe(c);
  sb.failNth("smbpasswd", "-a", 0, 1, "refused");
  Result dup = create(sb, "alice", "1");
  EXPECT_TRUE(contains(dup.out, "错误: 创建用户失败: 参数错误,用户 alice 已存在")) << describe(dup);
  ASSERT_EQ(create(sb, "bob", "1").status, 0);

  auto smb = sb.calls("smbpasswd");
  ASSERT_EQ(smb.size(), 3u);
  EXPECT_EQ(smb[0].input, std::string(kPassword) + "\n" + kPassword + "\n");
  for (const Call& call : sb.calls())
    for (const auto& a : call.argv) EXPECT_FALSE(contains(a, kPassword)) << call.prog << " " << a;
  const std::string log = sb.log();
  EXPECT_TRUE(contains(log, "level=trace msg=\"exec cmd: /usr/samba/bin/smbpasswd, [-a user500]\"")) << log;
  EXPECT_FALSE(contains(log, kPassword));
  EXPECT_FALSE(contains(c.out + dup.out, kPassword));
  for (const auto& row : auditRows(sb))
    for (const auto& field : row) EXPECT_FALSE(contains(field, kPassword));
  EXPECT_FALSE(contains(readHostFile(sb.dir() + "/fs/mdata/db/vopa.db"), kPassword));
  EXPECT_EQ(auditRows(sb)[1], (std::vector<std::string>{"文件加密", "用户", "用户创建", "alice",
                                                         "创建用户[alice]失败！[参数错误,用户 alice 已存在]", "失败"}));
}

TEST(User, ConcurrentCreationsDrawDifferentSuids) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb, "4G"));
  // A slow Samba step keeps each creation between its SUID draw and its insert for a while.
  sb.addFailRule({{"prog", "smbpasswd"}, {"match", "-a"}, {"nth", 0}, {"sleep", 0.5}, {"pass", true}});
  std::string script;
  for (const char* name : {"racer1", "racer2", "racer3"})
    script += fmt::format("'{}' user create -n {} -p '{}' -q 1 > '{}/{}.out' 2>&1 &\n", VOPA_BINARY, name, kPassword,
                          sb.dir(), name);
  script += "wait; cat '" + sb.dir() + "'/racer*.out";
  Result r = sb.sh(script);
  ASSERT_EQ(r.status, 0) << describe(r);
  auto rows = sb.query("SELECT suid FROM tbl_user ORDER BY suid");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"500"}, {"501"}, {"502"}})) << r.out;
  for (int suid : {500, 501, 502}) EXPECT_EQ(boxState(sb, suid), freshBox(suid));
}

// A reinstalled system disk: the restored database still names the users,
// the data file system still holds their boxes; accounts, links, plain
// directories and quotas are gone. `user restore` brings back only what is
// missing, keeps every file, and may run again.
TEST(User, RestoreBringsBackWhatTheRowsKnowAndKeepsTheData) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb));
  ASSERT_EQ(create(sb, "alice").status, 0);
  ASSERT_EQ(create(sb, "bob", "2").status, 0);
  ASSERT_EQ(sb.sh("echo mine > /mdata/edata-fs/cipher/user500/data && chown 500:500 /mdata/edata-fs/cipher/user500/data")
                .status,
            0);
  const std::string alice = boxState(sb, 500), bob = boxState(sb, 501);
  const std::string accounts = unixAccount(sb, 500) + unixAccount(sb, 501);

  auto reinstall = [&] {
    // The account files are mounted over: written in place, not renamed.
    ASSERT_EQ(sb.sh("for f in passwd group shadow; do grep -v '^user50[01]:' /etc/$f > /tmp/acc; "
                    "cat /tmp/acc > /etc/$f; done && rm -rf /mdata/edata/plain/user50* /mdata/edata/cipher/user50* && "
                    "chmod 0755 /mdata/edata-fs/cipher/user500 && echo '{}' > $VOPA_SIM_STATE/quota.json")
                  .status,
              0);
  };
  ASSERT_NO_FATAL_FAILURE(reinstall());
  // A link left pointing elsewhere is pointed back; it held no data.
  ASSERT_EQ(sb.sh("ln -s /tmp /mdata/edata/cipher/user501").status, 0);
  sb.clearCalls();
  Result r = sb.run({"user", "restore"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "正在恢复用户...\n用户恢复成功! 共 2 个用户\n"
            "alice (系统用户ID 500, 配额 10 GB): 已恢复 系统账户 user500, 路径 /mdata/edata-fs/cipher/user500, "
            "路径 /mdata/edata/plain/user500, 路径 /mdata/edata/cipher/user500\n"
            "bob (系统用户ID 501, 配额 2 GB): 已恢复 系统账户 user501, 路径 /mdata/edata/plain/user501, "
            "路径 /mdata/edata/cipher/user501\n"
            "注意: Samba 账户的密码摘要不在 vopa 的数据库中；请同时从备份恢复 Samba 的 passdb.tdb 和 secrets.tdb\n");
  EXPECT_EQ(boxState(sb, 500), alice);  // the file is still there, mode and owner as made
  EXPECT_EQ(boxState(sb, 501), bob);
  EXPECT_EQ(unixAccount(sb, 500) + unixAccount(sb, 501), accounts);
  EXPECT_EQ(json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out),
            json::parse(R"({"/mdata/edata-fs": {"500": 10485760, "501": 2097152}})"));
  EXPECT_TRUE(sb.calls("smbpasswd").empty());

  // Again: nothing to make, nothing touched but the quota.
  sb.clearCalls();
  Result again = sb.run({"-o", "json", "user", "restore"});
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_EQ(json::parse(again.out)["result"]["users"],
            json::parse(R"([{"name": "alice", "suid": 500, "quota_gb": 10, "made": []},
                            {"name": "bob", "suid": 501, "quota_gb": 2, "made": []}])"));
  EXPECT_EQ(callLines(sb), (std::vector<std::string>{
                               "xfs_quota -x -c limit -u bsoft=0 bhard=10485760K isoft=0 ihard=0 500 /mdata/edata-fs",
                               "xfs_quota -x -c limit -u bsoft=0 bhard=2097152K isoft=0 ihard=0 501 /mdata/edata-fs"}));

  // One user that cannot be restored (a file where its plain directory
  // goes) does not stop the other; the command fails and says which.
  ASSERT_NO_FATAL_FAILURE(reinstall());
  ASSERT_EQ(sb.sh("touch /mdata/edata/plain/user500").status, 0);
  Result partly = sb.run({"user", "restore"});
  EXPECT_EQ(partly.out,
            "正在恢复用户...\n错误: 恢复用户失败: 出现未知错误,1 个用户未能恢复 (alice: 出现未知错误,恢复保险箱目录失败: "
            "/mdata/edata/plain/user500 已存在但不是目录); 已恢复 1 个\n")
      << describe(partly);
  EXPECT_EQ(unixAccount(sb, 501), accounts.substr(accounts.find("user501:x")));
  EXPECT_EQ(boxState(sb, 501), bob);
  EXPECT_TRUE(contains(sb.sh("cat /mdata/edata-fs/cipher/user500/data").out, "mine"));

  // One user by name; an unknown one is not found.
  ASSERT_EQ(sb.sh("rm /mdata/edata/plain/user500").status, 0);
  Result one = sb.run({"user", "restore", "-n", "alice"});
  EXPECT_TRUE(contains(one.out, "用户恢复成功! 共 1 个用户\nalice (系统用户ID 500, 配额 10 GB): 已恢复 路径 "
                                "/mdata/edata/plain/user500, 路径 /mdata/edata/cipher/user500\n"))
      << describe(one);
  EXPECT_EQ(boxState(sb, 500), alice);
  Result none = sb.run({"-o", "json", "user", "restore", "-n", "nosuch"});
  EXPECT_EQ(json::parse(none.out)["error"]["kind"], "not_found") << none.out;

  const auto audit = auditRows(sb);
  ASSERT_GE(audit.size(), 6u);
  EXPECT_EQ(audit[2][2], "用户恢复");
  EXPECT_EQ(audit[2][3], "全部用户");
  EXPECT_TRUE(contains(audit[2][4], "恢复用户[全部用户]成功！ alice (系统用户ID 500")) << audit[2][4];
  EXPECT_EQ(audit[4][5], "失败");
  EXPECT_EQ(audit[5][3], "alice");
}

}  // namespace
