// User lifecycle: creation with box, quota, Samba account and row; lookup;
// deletion with the Samba account disabled, sessions dropped, box removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "database/connection.h"
#include "vnas/vnas.h"
#include "vnas_env.h"

namespace vopa::vnas {
namespace {

using testing::MountedManagerTest;
using vopa::testing::ReadFile;
using vopa::testing::WriteFile;

constexpr const char* kPassword = "Pa55word@Secret";

// SUID, Sig and Sek are left unset because CreateUser fills them in. The quota is in KiB: 102400
// is 100 MiB.
User newUser(const std::string& name) {
  User u;
  u.Name = name;
  u.Password = kPassword;
  u.BQuota = 102400;
  u.Status = 1;
  return u;
}

class LifecycleTest : public MountedManagerTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
  // caller goes on with an empty User, and its own checks then fail too.
  User stored(const std::string& name) {
    auto u = mgr_.GetUserByName(name);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : User{};
  }
  std::string cipher(int64_t suid) { return dataPath() + "/cipher/user" + std::to_string(suid); }
  std::string plain(int64_t suid) { return "/mdata/edata/plain/user" + std::to_string(suid); }
  std::string link(int64_t suid) { return "/mdata/edata/cipher/user" + std::to_string(suid); }
};

TEST_F(LifecycleTest, CreationStoresDigestAndHandsPasswordOnlyToStdin) {
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  const User u = stored("alice");
  EXPECT_EQ(u.UID, 1);
  EXPECT_EQ(u.SUID, 500);
  EXPECT_EQ(u.BQuota, 102400);
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.Sek.size(), 16u);
  // The check value is taken over the stored hex text of the key, not over decoded bytes.
  EXPECT_EQ(u.Sig, *sm3Hex(u.Sek));
  EXPECT_EQ(u.Password.view().rfind("$argon2id$", 0), 0u) << u.Password.view();
  EXPECT_TRUE(verifyPassword(u.Password, kPassword));
  // The wrong password differs in its last letter alone.
  EXPECT_FALSE(verifyPassword(u.Password, "Pa55word@Secreu"));

  // The order matters: useradd -g names the group, so groupadd comes first, and Samba adds just
  // accounts the system already knows. The box and its quota come before all of them.
  EXPECT_EQ(callLines(), (std::vector<std::string>{
                             "xfs_quota -x -c limit -u bsoft=0 bhard=102400K isoft=0 ihard=0 500 " + dataPath(),
                             "groupadd -r -g 500 user500",
                             "useradd -r -M -N -u 500 -g user500 -s /usr/sbin/nologin -d / user500",
                             "smbpasswd -a user500", "smbpasswd -e user500"}));
  const auto smb = calls("smbpasswd");
  // smbpasswd -a reads the new password and its repetition, one per line. Enabling the account
  // needs no input.
  EXPECT_EQ(smb[0].input, std::string(kPassword) + "\n" + kPassword + "\n");
  EXPECT_EQ(smb[1].input, "");
  EXPECT_TRUE(std::filesystem::is_directory(cipher(500)));
  EXPECT_TRUE(std::filesystem::is_directory(plain(500)));

  // Nowhere else: no argument vector, no log line (trace included), no database byte.
  for (const auto& c : calls())
    for (const auto& a : c.args) EXPECT_EQ(a.find(kPassword), std::string::npos) << c.line();
  const std::string text = log();
  // The command with its arguments is in the log, so the password's absence from it is not due to
  // the call going unlogged.
  EXPECT_NE(text.find("exec cmd: /usr/samba/bin/smbpasswd, [-a user500]"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  ASSERT_TRUE(mgr_.Close());
  EXPECT_EQ(ReadFile(dbPath()).find(kPassword), std::string::npos);
}

TEST_F(LifecycleTest, RefusedCreationsTouchNothing) {
  auto empty = mgr_.CreateUser(newUser(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Code(), 1012);
  EXPECT_EQ(empty.error().text(), "参数错误,用户名不能为空");

  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  clearCalls();
  // With alice on 500 the next draw would be 501. Its directory staying absent shows that the
  // duplicate is refused before a box is made.
  std::filesystem::remove_all(cipher(501));
  auto dup = mgr_.CreateUser(newUser("alice"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code(), 1012);
  EXPECT_EQ(dup.error().text(), "参数错误,用户 alice 已存在");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(cipher(501)));

  // A failing box step stores nothing and makes no Samba account.
  User huge = newUser("bob");
  // 100 times 1048576 KiB is 100 GB, more than the partition holds, so creation stops at the quota
  // step.
  huge.BQuota = 100ll * 1048576;
  auto big = mgr_.CreateUser(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text().rfind("设置用户配额失败: 参数错误,配额大小 (100 GB)", 0), 0u) << big.error().text();
  EXPECT_TRUE(calls("smbpasswd").empty());
  EXPECT_EQ(mgr_.listUsers()->size(), 1u);

  // Letter case makes a different name.
  ASSERT_TRUE(mgr_.CreateUser(newUser("Alice")));
  // bob drew 501 but was never stored, so the number was still free for Alice.
  EXPECT_EQ(stored("Alice").SUID, 501);
}

// A step Samba needs that fails leaves the user stored, with one warning
// saying what failed and why (the tool's own words, never the password).
TEST_F(LifecycleTest, AccountAndSambaFailuresAreWarningsAndTheUserIsStored) {
  struct Case {
    std::string tool, match, output;
    std::vector<std::string> ran;  // account and Samba calls of the creation
    std::string warning, logLine;
  };
  const std::string useradd = "useradd -r -M -N -u 500 -g user500 -s /usr/sbin/nologin -d / user500";
  // Each case fails one step later than the one before, so the list of calls grows from one to
  // four. A tool that prints nothing gives a warning that ends after the exit status.
  const std::vector<Case> cases = {
      {"groupadd", "-g", "groupadd: cannot lock /etc/group; try again later.",
       {"groupadd -r -g 500 user500"},
       "系统账户 user500 创建失败 (groupadd: exit status 1, 输出: groupadd: cannot lock /etc/group; try again later.)，因此未添加 Samba 账户",
       "创建系统账户失败: groupadd: exit status 1, 输出: groupadd: cannot lock /etc/group; try again later."},
      {"useradd", "-u", "useradd: UID 500 is not unique",
       {"groupadd -r -g 500 user500", useradd},
       "系统账户 user500 创建失败 (useradd: exit status 1, 输出: useradd: UID 500 is not unique)，因此未添加 Samba 账户",
       "创建系统账户失败: useradd: exit status 1, 输出: useradd: UID 500 is not unique"},
      {"smbpasswd", "-a", "Failed to add entry for user user500.",
       {"groupadd -r -g 500 user500", useradd, "smbpasswd -a user500"},
       "Samba 账户 user500 添加失败 (exit status 1, 输出: Failed to add entry for user user500.)",
       "添加smb用户失败: exit status 1, 输出: Failed to add entry for user user500."},
      {"smbpasswd", "-e", "",
       {"groupadd -r -g 500 user500", useradd, "smbpasswd -a user500", "smbpasswd -e user500"},
       "Samba 账户 user500 启用失败 (exit status 1)", "激活smb用户失败: exit status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.match);
    // The account files are reset as well: a user500 left from an earlier round would be used as
    // it is, and groupadd and useradd would not run.
    WriteFile(passwdPath(), "root:x:0:0:root:/root:/bin/bash\n");
    WriteFile(groupPath(), "root:x:0:\n");
    // An empty table makes every round draw SUID 500, which the expected calls and messages depend
    // on.
    ASSERT_TRUE(database::Exec(mgr_.DB(), "DELETE FROM tbl_user"));
    // Undoes the failure set in the previous round, so it has to come before failWhen.
    defaultTools();
    clearCalls();
    failWhen(c.tool, c.match, c.output);
    // The login name, user0 and so on, is not the account name: system and Samba accounts are
    // named after the SUID, hence user500 throughout.
    const std::string name = "user" + std::to_string(n++);
    auto w = mgr_.CreateUser(newUser(name));
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(*w, (Warnings{c.warning}));
    std::vector<std::string> ran;
    for (const auto& l : callLines())
      if (!l.starts_with("xfs_quota")) ran.push_back(l);
    EXPECT_EQ(ran, c.ran);
    EXPECT_NE(log().find("level=warning msg=\"" + c.logLine + "\" module=vnas"), std::string::npos) << log();
    EXPECT_EQ(stored(name).SUID, 500);
  }
}

// Samba adds only accounts the system knows: userN is made before, once, as
// a locked system account without login; one that exists is used as it is
// and stays when the user goes.
TEST_F(LifecycleTest, UnixAccountIsMadeWhenMissingAndKept) {
  struct Case {
    std::string passwd, group;
    std::vector<std::string> made;
    std::string logLine;  // expected warning, if any
  };
  const std::string useradd = "useradd -r -M -N -u 500 -g user500 -s /usr/sbin/nologin -d / user500";
  // An existing group is reused and just useradd runs. An existing account settles the matter even
  // without a group entry. If its uid is not the SUID, as with 1001 and 500, the account is kept
  // and the log says so.
  const std::vector<Case> cases = {
      {"", "", {"groupadd -r -g 500 user500", useradd}, ""},
      {"", "user500:x:500:\n", {useradd}, ""},
      {"user500:x:500:500::/:/usr/sbin/nologin\n", "", {}, ""},
      {"user500:x:1001:1001::/home/user500:/bin/sh\n", "", {}, "系统账户 user500 已存在 (uid 1001, 不是 500)，沿用该账户"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passwd + c.group);
    WriteFile(passwdPath(), "root:x:0:0:root:/root:/bin/bash\n" + c.passwd);
    WriteFile(groupPath(), "root:x:0:\n" + c.group);
    ASSERT_TRUE(database::Exec(mgr_.DB(), "DELETE FROM tbl_user"));
    clearCalls();
    const std::string name = "user" + std::to_string(n++);
    auto w = mgr_.CreateUser(newUser(name));
    ASSERT_TRUE(w) << w.error().text();
    // The differing uid is reported in the log alone; the caller gets no warning for it.
    EXPECT_TRUE(w->empty());
    std::vector<std::string> made;
    for (const auto& l : callLines())
      if (l.starts_with("groupadd") || l.starts_with("useradd")) made.push_back(l);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(callLines("smbpasswd"), (std::vector<std::string>{"smbpasswd -a user500", "smbpasswd -e user500"}));
    if (!c.logLine.empty()) {
      EXPECT_NE(log().find("level=warning msg=\"" + c.logLine + "\""), std::string::npos) << log();
    }

    // Deletion keeps it; the next user of the SUID finds it.
    const std::string passwd = ReadFile(passwdPath());
    ASSERT_TRUE(mgr_.DeleteUser(stored(name).UID));
    EXPECT_EQ(ReadFile(passwdPath()), passwd);
    // The leading line feed ties the match to the start of a line.
    EXPECT_NE(passwd.find("\nuser500:x:"), std::string::npos);
    clearCalls();
    // The deletion freed SUID 500, so this creation draws it again and meets the account that was
    // kept.
    ASSERT_TRUE(mgr_.CreateUser(newUser(name)));
    EXPECT_EQ(callLines("useradd"), std::vector<std::string>{});
  }
}

TEST_F(LifecycleTest, LookupAndDeletionRefusals) {
  EXPECT_EQ(mgr_.GetUserByName("").error().text(), "参数错误,用户名不能为空");
  auto none = mgr_.GetUserByName("ghost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), 1012);
  EXPECT_EQ(none.error().text(), "参数错误,用户 ghost 不存在");

  // 0 is treated as a missing id and refused with its own message, not looked up as an unknown
  // user.
  EXPECT_EQ(mgr_.DeleteUser(0).error().text(), "参数错误,用户ID不能为空");
  auto unknown = mgr_.DeleteUser(9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), 1012);
  EXPECT_EQ(unknown.error().text(), "参数错误,用户 9 不存在");
  EXPECT_TRUE(calls().empty());
  // Deletion runs its Samba commands through bash, so such a log line would mean that it had gone
  // past the checks.
  EXPECT_EQ(log().find("exec cmd: bash"), std::string::npos);
}

TEST_F(LifecycleTest, DeletionDropsOnlyThisAccountsSessions) {
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  // user5000 contains the name user500 and user50 is the beginning of it, so the account column
  // has to be matched as a whole name.
  WriteFile(dir_ / "sessions",
            "\nSamba version 4.17.12-Debian\n"
            "PID     Username     Group        Machine                                   Protocol Version  Encryption "
            "          Signing\n"
            "------------------------------------------------------------------------------------------------------\n"
            "4242    user500      user500      10.0.0.5 (ipv4:10.0.0.5:50112)            SMB3_11           -        "
            "            partial(AES-128-CMAC)\n"
            "4243    user5000     user5000     10.0.0.6 (ipv4:10.0.0.6:50113)            SMB3_11           -\n"
            "4244    user500      user500      fe80::1 (ipv6:[fe80::1]:50114)            SMB3_11           -\n"
            "4245    user50       user50       10.0.0.8 (ipv4:10.0.0.8:50116)            SMB3_11           -\n"
            "4246    user500      user500      10.0.0.7 (ipv4:10.0.0.7:50115)            SMB3_11           -\n");
  tool("smbstatus", "cat '" + dir_ / "sessions" + "'");
  clearCalls();
  const int64_t uid = stored("alice").UID;
  ASSERT_TRUE(mgr_.DeleteUser(uid));

  // The account is disabled before its sessions are dropped; the other way round, a client could
  // log in again in between.
  EXPECT_EQ(callLines(), (std::vector<std::string>{"smbpasswd -d user500", "smbstatus -b",
                                                   "smbcontrol smbd kill-client-ip 10.0.0.5",
                                                   "smbcontrol smbd kill-client-ip 10.0.0.7"}));
  const std::string text = log();
  EXPECT_NE(text.find("exec cmd: bash, [-c /usr/samba/bin/smbpasswd -d user500]"), std::string::npos) << text;
  EXPECT_NE(text.find("exec cmd: bash, [-c " + dropSessionsCommandLine(500) + "]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(link(500)));
  EXPECT_FALSE(std::filesystem::exists(plain(500)));
  EXPECT_FALSE(std::filesystem::exists(cipher(500)));
  // Just the user's own directory goes. The parent is shared by all boxes and stays.
  EXPECT_TRUE(std::filesystem::is_directory(dataPath() + "/cipher"));
  EXPECT_FALSE(mgr_.getUserByName("alice").value().has_value());
}

TEST_F(LifecycleTest, DeletionGoesOnWhenSambaStepsFail) {
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  ASSERT_TRUE(mgr_.CreateUser(newUser("bob")));

  // Disabling fails: no session drop and nothing logged for it.
  failWhen("smbpasswd", "-d");
  clearCalls();
  ASSERT_TRUE(mgr_.DeleteUser(stored("alice").UID));
  // No smbstatus call follows: dropping sessions depends on the account having been disabled. The
  // box and the row are removed all the same.
  EXPECT_EQ(callLines(), (std::vector<std::string>{"smbpasswd -d user500"}));
  EXPECT_EQ(log().find("强制用户下线失败"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(link(500)));
  EXPECT_FALSE(std::filesystem::exists(plain(500)));
  EXPECT_FALSE(std::filesystem::exists(cipher(500)));
  EXPECT_FALSE(mgr_.getUserByName("alice").value().has_value());

  // Dropping sessions fails: a warning, and the deletion completes.
  tool("smbpasswd", "exit 0");
  // Replaces the smbpasswd that fails on -d, so that bob's deletion gets as far as the sessions.
  tool("smbstatus", "echo '1 user501 user501 10.0.0.9 (ipv4:10.0.0.9:1)'");
  failWhen("smbcontrol", "kill-client-ip");
  ASSERT_TRUE(mgr_.DeleteUser(stored("bob").UID));
  // The status is that of the whole shell command line, not the one smbcontrol itself returned.
  EXPECT_NE(log().find("level=warning msg=\"强制用户下线失败: exit status 123\" module=vnas"), std::string::npos)
      << log();
  EXPECT_FALSE(std::filesystem::exists(cipher(501)));
  EXPECT_TRUE(mgr_.listUsers()->empty());
}

TEST_F(LifecycleTest, UnreadableConfigurationKeepsTheRow) {
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  WriteFile(dir_ / "vopa.toml", "[nas\n");
  auto s = mgr_.DeleteUser(1);
  ASSERT_FALSE(s);
  // Samba access is withdrawn before the configuration is needed, so the account is disabled even
  // though the deletion then fails.
  EXPECT_EQ(callLines("smbpasswd").back(), "smbpasswd -d user500");
  EXPECT_TRUE(std::filesystem::is_directory(plain(500)));
  // The row outlives a failed deletion, so the user can still be found and the deletion repeated.
  EXPECT_TRUE(mgr_.getUser(1));
}

TEST_F(LifecycleTest, DeletedSuidIsReusedWithFreshEmptyBox) {
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
  // carol keeps 501 in use, so bob's 500 is a gap being filled and not simply the next number.
  ASSERT_TRUE(mgr_.CreateUser(newUser("carol")));
  WriteFile(cipher(500) + "/secret", "alice's data");
  WriteFile(plain(500) + "/note", "alice's note");
  // Copied before the deletion, because the old key is needed for the comparison with bob's.
  const User alice = stored("alice");
  ASSERT_TRUE(mgr_.DeleteUser(alice.UID));
  clearCalls();

  ASSERT_TRUE(mgr_.CreateUser(newUser("bob")));
  const User bob = stored("bob");
  EXPECT_EQ(bob.SUID, 500);
  // Uids 1 and 2 are used up, so bob gets 3 although he inherits SUID 500.
  EXPECT_EQ(bob.UID, 3);
  EXPECT_NE(bob.Sek, alice.Sek);
  EXPECT_TRUE(testing::isEmptyDir(cipher(500)));
  EXPECT_TRUE(testing::isEmptyDir(plain(500)));
  EXPECT_EQ(std::filesystem::read_symlink(link(500)).string(), cipher(500));
  // The account user500 is added and enabled again even though its number was in use before, which
  // gives it bob's password.
  EXPECT_EQ(callLines("smbpasswd"), (std::vector<std::string>{"smbpasswd -a user500", "smbpasswd -e user500"}));
}

TEST_F(LifecycleTest, ConcurrentCreationsInSeparateProcessesGetDifferentSuids) {
  // A slow Samba step leaves a wide gap between the SUID draw and the insert.
  tool("smbpasswd", "sleep 0.3");
  lock_.reset();  // each process takes the appliance lock, as a command does
  constexpr int kProcs = 3;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child opens its own manager, since an SQLite connection must not be used across a fork.
    // It leaves through _exit, so the fixture it inherited is not torn down a second time.
    if (pid == 0) {
      auto m = NewVnasManagerAt(dbPath());
      // Each creation runs smbpasswd twice and so takes at least 0.6 seconds. The last of three
      // processes waits for two of them, well within the 30 seconds.
      auto l = utils::ApplianceLock::Acquire(utils::ApplianceLockPath(dbPath()), std::chrono::seconds(30), "test");
      bool ok = m && l && m->CreateUser(newUser("racer" + std::to_string(i))).has_value();
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto users = mgr_.listUsers();
  ASSERT_TRUE(users);
  std::set<int64_t> suids;
  for (const auto& u : *users) suids.insert(u.SUID);
  // A shared SUID would collapse in the set and leave fewer than three numbers. Unlocked, the
  // processes could all read the empty table during the gap and draw 500.
  EXPECT_EQ(suids, (std::set<int64_t>{500, 501, 502}));
}

TEST_F(LifecycleTest, CreationWithoutTheApplianceLockIsRefusedWithNothingDone) {
  // Gives up the lock the fixture holds, which the other creations in this class rely on.
  lock_.reset();
  auto s = mgr_.CreateUser(newUser("alice"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "出现未知错误,创建用户须先持有设备锁");
  EXPECT_TRUE(calls().empty());
  // Listing works without the lock; creation is what asks for it.
  auto users = mgr_.ListUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  // A lock on another file is not the appliance lock.
  auto other = utils::ApplianceLock::Acquire(dbPath() + ".other", std::chrono::seconds(0), "test");
  ASSERT_TRUE(other);
  EXPECT_FALSE(mgr_.CreateUser(newUser("alice")));
  // With no waiting time this succeeds at once or not at all. The lock must be the one whose path
  // derives from the database path, and it has to stay in scope while CreateUser runs.
  auto l = utils::ApplianceLock::Acquire(utils::ApplianceLockPath(dbPath()), std::chrono::seconds(0), "test");
  ASSERT_TRUE(l);
  ASSERT_TRUE(mgr_.CreateUser(newUser("alice")));
}

}  // namespace
}  // namespace vopa::vnas
