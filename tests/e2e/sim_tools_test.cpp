// The other stand-ins (dmsetup, blockdev, fenu, xfs_quota, Samba and account
// tools) and the shared plumbing: call log, failure rules, locking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

// Thirty-two hex digits, so 16 bytes. RefusesTablesTheKernelWouldRefuse swaps it for a string with
// non-hex letters and for one with an odd number of digits.
const std::string kKey = "00112233445566778899aabbccddeeff";

// Wraps one argument in single quotes for the shell. A quote inside it has to close the string,
// add an escaped quote and reopen it, so a'b becomes 'a'\''b'.
std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the commands one after another in a single sandbox (starting one per
// command would dominate the run time) and returns the stand-ins' log of them.
std::vector<Call> runEach(Sandbox& sb, const std::vector<std::vector<std::string>>& cmds) {
  std::string script;
  for (const auto& argv : cmds) {
    for (const auto& a : argv) script += quote(a) + " ";
    // Each command gets empty input, so a tool that reads stdin sees end of file at once. Its
    // output is dropped here because the callers compare the copy kept in the call log.
    script += "</dev/null >/dev/null 2>&1\n";
  }
  // Calls made during a test's setup, such as the dmsetup create in the blockdev test, must not be
  // counted, or calls[i] would no longer belong to cmds[i].
  sb.clearCalls();
  sb.sh(script);
  auto calls = sb.calls();
  // An ASSERT cannot be used in a function that returns a value, so a mismatch is recorded and the
  // calls are returned anyway. Callers must therefore check the size themselves before they index.
  EXPECT_EQ(calls.size(), cmds.size()) << script;
  return calls;
}

// Builds a one-line crypt table: start sector, length in 512-byte sectors, target type, cipher,
// key, IV offset, device, and offset on that device. The default of 2048 sectors is 1 MiB, exactly
// the size of the 1 << 20 disks used here.
std::string table(const std::string& dev, const std::string& sectors = "2048",
                  const std::string& key = kKey) {
  return "0 " + sectors + " crypt zorp-yumo-plain64 " + key + " 0 " + dev + " 0";
}

TEST(SimDmsetup, CreateReadsTableFromStdinAndMakesTheNode) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  auto r = sb.exec({"dmsetup", "create", "ulvo_vol_1"}, table(dev) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The stored table has lost the newline that ended the input, while the call log checked below
  // keeps the input byte for byte.
  EXPECT_EQ(sb.dmState()["ulvo_vol_1"]["table"], table(dev));
  EXPECT_EQ(sb.sh("test -f /dev/mapper/ulvo_vol_1").status, 0);
  struct stat st{};
  ASSERT_EQ(::stat((sb.dir() + "/dm.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The tables carry the key in
  // clear, so only the owner may read the state.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto calls = sb.calls("dmsetup");
  ASSERT_EQ(calls.size(), 1u);
  // The logged argv starts after the program name.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"create", "ulvo_vol_1"}));
  EXPECT_EQ(calls[0].input, table(dev) + "\n");

  // The --table form works too, and a taken name fails like the kernel.
  r = sb.exec({"dmsetup", "create", "ulvo_vol_2", "--table", table(dev)});
  EXPECT_EQ(r.status, 0) << r.err;
  r = sb.exec({"dmsetup", "create", "ulvo_vol_1", "--table", table(dev)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "device-mapper: create ioctl on ulvo_vol_1  failed: Device or resource busy\n"
                   "Command failed.\n");
}

TEST(SimDmsetup, RefusesTablesTheKernelWouldRefuse) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);  // 2048 sectors
  struct Case {
    std::string table, error;
  };
  // In order: the final offset is missing, the target is not crypt, the key is not hex, the key
  // has an odd number of digits, the length is twice the disk's 2048 sectors, and the device does
  // not exist.
  const std::vector<Case> cases = {
      {"0 2048 crypt zorp-yumo-plain64 " + kKey + " 0 " + dev, "Invalid argument"},
      {"0 2048 linear " + dev + " 0", "Invalid argument"},
      {table(dev, "2048", "xyz0"), "Invalid argument"},
      {table(dev, "2048", "abc"), "Invalid argument"},
      {table(dev, "4096"), "Invalid argument"},
      {table("/dev/simdisk/none"), "No such file or directory"},
  };
  std::vector<std::vector<std::string>> cmds;
  // All cases share one name, so a table accepted by mistake would also make the later ones fail,
  // with a busy error in place of the expected text.
  for (const auto& c : cases) cmds.push_back({"dmsetup", "create", "bad", "--table", c.table});
  auto calls = runEach(sb, cmds);
  for (size_t i = 0; i < calls.size() && i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].table);
    EXPECT_EQ(calls[i].status, 1);
    EXPECT_EQ(calls[i].output,
              "device-mapper: reload ioctl on bad  failed: " + cases[i].error + "\nCommand failed.\n");
  }
  EXPECT_EQ(sb.dmState(), json::object());
  EXPECT_NE(sb.sh("test -e /dev/mapper/bad").status, 0);
}

TEST(SimDmsetup, RemoveFailsWhenAbsentOrHeldByABackstore) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  // The backslashes are doubled so that printf, not the C++ compiler, turns \n into line breaks.
  // The script maps the device, puts a backstore on it, then tries to remove the device before and
  // after deleting that backstore.
  auto r = sb.sh("dmsetup create ulvo_vol_1 --table " + quote(table(dev)) +
                 " && printf 'cd /backstores/block\\ncreate name=ulvo_vol_1 dev=/dev/mapper/ulvo_vol_1\\n'"
                 " | targetcli >/dev/null\n"
                 "dmsetup remove ulvo_vol_1; echo rc=$?\n"
                 "printf 'cd /backstores/block\\ndelete ulvo_vol_1\\n' | targetcli >/dev/null\n"
                 "dmsetup remove ulvo_vol_1; echo rc=$?; test -e /dev/mapper/ulvo_vol_1; echo node=$?\n"
                 "dmsetup remove ulvo_vol_1; echo rc=$?\n");
  // The first remove fails because the backstore holds the device, and the second succeeds once it
  // is gone. node=1 is test -e finding no node, and the last rc=1 comes from removing a name that
  // no longer exists.
  EXPECT_EQ(r.out, "rc=1\nrc=0\nnode=1\nrc=1\n");
  EXPECT_EQ(r.err,
            "device-mapper: remove ioctl on ulvo_vol_1  failed: Device or resource busy\nCommand failed.\n"
            "Device ulvo_vol_1 not found\nCommand failed.\n");
  EXPECT_EQ(sb.dmState(), json::object());
}

TEST(SimBlockdev, SizeFromTableRealDeviceOrFailure) {
  Sandbox sb;
  // 10 GiB in 512-byte sectors is 20971520, and the 3 MiB loop disk below gives 6144. The ull
  // suffix is needed because 10 << 30 does not fit in an int.
  std::string fake = sb.addDisk("sdb", 10ull << 30);
  std::string loop = sb.addLoopDisk(3 << 20);
  // The mapping covers just 4096 sectors of the 10 GiB disk, so the expected 4096 can only come
  // from the table and not from the device underneath.
  ASSERT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_1", "--table", table(fake, "4096")}).status, 0);
  struct Case {
    std::string dev, output;
    int status;
  };
  const std::vector<Case> cases = {
      {fake, "20971520\n", 0},
      {loop, "6144\n", 0},  // answered by the real blockdev
      {"/dev/mapper/ulvo_vol_1", "4096\n", 0},
      {"/dev/simdisk/none", "blockdev: cannot open /dev/simdisk/none: No such file or directory\n", 1},
  };
  std::vector<std::vector<std::string>> cmds;
  for (const auto& c : cases) cmds.push_back({"blockdev", "--getsz", c.dev});
  auto calls = runEach(sb, cmds);
  for (size_t i = 0; i < calls.size() && i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dev);
    EXPECT_EQ(calls[i].status, cases[i].status);
    EXPECT_EQ(calls[i].output, cases[i].output);
  }
  // The size goes to standard output, the complaint to standard error.
  auto r = sb.sh("blockdev --getsz " + fake + " 2>/dev/null; blockdev --getsz /dev/simdisk/none 2>&1 >/dev/null");
  EXPECT_EQ(r.out, "20971520\nblockdev: cannot open /dev/simdisk/none: No such file or directory\n");
}

TEST(SimFenu, PrintsAFreshKeyOnlyForTheExpectedArguments) {
  Sandbox sb;
  auto r = sb.sh(
      "fenu 127.0.0.1:9999 symkey -a 'cbc(sm4)' -f hex kek --idx 2\n"
      "fenu 127.0.0.1:9999 symkey -a 'ecb(sm4)' -f hex kek --idx 0\n"
      "fenu 127.0.0.1:9999 symkey -a 'xts(sm4)' -f hex kek --idx 2; echo rc=$?\n"
      "fenu 127.0.0.1:9999 symkey -a 'cbc(sm4)' -f hex kek; echo rc=$?\n");
  // The two accepted calls print 32 lowercase hex digits each. The refused ones, with another
  // cipher mode or without --idx, print nothing on stdout, so only their rc=2 lines follow.
  std::regex expected("^[0-9a-f]{32}\n[0-9a-f]{32}\nrc=2\nrc=2\n$");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  // The first key fills positions 0 to 31 and its newline is at 32, so the second starts at 33.
  // Two calls must not return the same key.
  EXPECT_NE(r.out.substr(0, 32), r.out.substr(33, 32));
}

TEST(SimXfsQuota, RecordsLimitsOnlyOnARealXfsMount) {
  Sandbox sb(/*useXfs=*/true);
  const std::string mnt = Sandbox::kEdataPath;
  // The whole limit command is a single argument after -c, which is why it is built as one string
  // with spaces.
  auto limit = [](const std::string& bhard, const std::string& id) {
    return "limit -u bsoft=0 bhard=" + bhard + " isoft=0 ihard=0 " + id;
  };
  auto calls = runEach(sb, {
                               {"xfs_quota", "-x", "-c", limit("10485760K", "500"), mnt},
                               {"xfs_quota", "-x", "-c", limit("1g", "501"), mnt},
                               {"xfs_quota", "-x", "-c", limit("1K", "502"), mnt + "/"},
                               {"xfs_quota", "-x", "-c", limit("1K", "502"), "/mdata"},
                               {"xfs_quota", "-x", "-c", limit("ten", "502"), mnt},
                               {"xfs_quota", "-c", limit("1K", "502"), mnt},  // not in expert mode
                           });
  std::vector<int> statuses;
  for (const auto& c : calls) statuses.push_back(c.status);
  // Only the first two calls succeed. The others fail for a trailing slash on the mount path, a
  // path other than the mount, a limit that is not a number, and a missing -x.
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 1, 1, 1, 1}));
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2].output, "xfs_quota: cannot setup path for mount " + mnt + "/: No such device or address\n");
  // Limits are kept in KiB, so 1g becomes 1048576 and 10485760K stays as it is. User 502 appears
  // only in refused calls and must leave no entry.
  EXPECT_EQ(json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out),
            json::parse(R"({"/mdata/edata-fs": {"500": 10485760, "501": 1048576}})"));
  // The image's loop device left with the sandbox.
  EXPECT_EQ(spawn({"losetup", "-j", sb.dir() + "/xfs.img"}, "", std::chrono::seconds(10)).out, "");
}

TEST(SimSamba, SmbpasswdTakesPasswordTwiceOnStdinAndStoresOnlyAHash) {
  Sandbox sb;
  // Like Samba, no account without a Unix account of that name.
  auto r = sb.exec({"/usr/samba/bin/smbpasswd", "-a", "user500"}, "s3cret!\ns3cret!\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to add entry for user user500.\n");
  ASSERT_EQ(sb.sh("useradd -r -M -N -u 500 user500 && useradd -r -M -N -u 501 user501").status, 0);

  r = sb.exec({"/usr/samba/bin/smbpasswd", "-a", "user500"}, "s3cret!\ns3cret!\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Added user user500.\n"), std::string::npos);
  // The mismatch must leave no entry behind: enabling user501 fails below, and the database ends
  // with one user.
  r = sb.exec({"/usr/samba/bin/smbpasswd", "-a", "user501"}, "one\ntwo\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Mismatch - password unchanged.\n"), std::string::npos);

  // The echo follows a semicolon, so it runs even though enabling user501 fails, and it reports
  // that failure's status.
  r = sb.sh("/usr/samba/bin/smbpasswd -d user500 && /usr/samba/bin/smbpasswd -e user501; echo rc=$?");
  EXPECT_EQ(r.out, "Disabled user user500.\nrc=1\n");
  EXPECT_EQ(r.err, "Failed to find entry for user user501.\n");

  std::string db = sb.sh("cat $VOPA_SIM_STATE/smb.json").out;
  EXPECT_EQ(db.find("s3cret"), std::string::npos);
  auto users = json::parse(db)["users"];
  EXPECT_EQ(users.size(), 1u);
  EXPECT_EQ(users["user500"]["enabled"], false);
}

// useradd and groupadd edit the sandbox's own account files in place, which
// the system inside the sandbox reads at /etc; the host's files stay as they are.
TEST(SimAccounts, AddsWithTheRealToolsMessagesAndStatuses) {
  Sandbox sb;
  struct Case {
    std::string cmd;
    int status;
    std::string err;
  };
  // The cases run in order in one sandbox and build on each other: the first creates the group
  // that later cases collide with or use, and the sixth creates the user that the next two collide
  // with. Reordering them changes the expected statuses.
  const std::vector<Case> cases = {
      {"groupadd -r -g 500 user500", 0, ""},
      {"groupadd -r -g 500 other", 4, "groupadd: GID '500' already exists\n"},
      {"groupadd user500", 9, "groupadd: group 'user500' already exists\n"},
      {"groupadd -f user500", 0, ""},
      {"useradd -r -M -N -u 500 -g nosuch user500", 6, "useradd: group 'nosuch' does not exist\n"},
      {"useradd -r -M -N -u 500 -g user500 -s /usr/sbin/nologin -d / user500", 0, ""},
      {"useradd -r -M -N -u 501 -g 500 user500", 9, "useradd: user 'user500' already exists\n"},
      {"useradd -r -M -N -u 500 other", 4, "useradd: UID 500 is not unique\n"},
      {"useradd -r -M Bad.Name", 3, "useradd: invalid user name 'Bad.Name'\n"},
      {"useradd -x user600", 2, "Usage: useradd [options] LOGIN\n"},
  };
  for (const auto& c : cases) {
    Result r = sb.sh(c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.cmd;
  }
  // The ! in the shadow field means the new account has no usable password.
  EXPECT_EQ(sb.sh("getent passwd user500; getent group user500; grep ^user500: /etc/shadow | cut -d: -f2").out,
            "user500:x:500:500::/:/usr/sbin/nologin\nuser500:x:500:\n!\n");
  // Failed calls changed nothing; each call is logged; failure rules apply.
  EXPECT_EQ(sb.sh("getent passwd other; getent group other; echo $?").out, "2\n");
  // Six of the ten cases call useradd, and the refused ones are logged too.
  EXPECT_EQ(sb.calls("useradd").size(), 6u);
  // A count of 0 makes the rule apply to every matching call, not to the nth one.
  sb.failNth("useradd", "user502", 0, 1, "useradd: cannot lock /etc/passwd; try again later.");
  EXPECT_EQ(sb.sh("useradd -r -N -u 502 user502").err, "useradd: cannot lock /etc/passwd; try again later.\n");
  EXPECT_EQ(sb.sh("getent passwd user502").status, 2);
  // The file seen inside is the sandbox's, written in place.
  EXPECT_EQ(sb.sh("cat /etc/passwd").out, sb.sh("cat $VOPA_SIM_STATE/fs/etc/passwd").out);
  EXPECT_EQ(spawn({"grep", "-c", "^user500:", "/etc/passwd"}, "", std::chrono::seconds(10)).out, "0\n")
      << "the host's own file";
}

TEST(SimSamba, SessionPipelineDropsEveryConnectionFromTheUsersAddresses) {
  Sandbox sb;
  auto r = sb.sh(
      "simctl add-session user500 10.0.0.5 && simctl add-session user501 10.0.0.5 && "
      "simctl add-session user502 10.0.0.7 && "
      "/usr/samba/bin/smbstatus -b | grep ipv4 | grep user500 | awk '{ print $4 }'");
  EXPECT_EQ(r.out, "10.0.0.5\n") << r.err;

  r = sb.sh("/usr/samba/bin/smbstatus -b | grep ipv4 | grep user500 | awk '{ print $4 }' | "
            "xargs -I {} /usr/samba/bin/smbcontrol smbd kill-client-ip {}");
  ASSERT_EQ(r.status, 0) << r.err;
  auto sessions = json::parse(sb.sh("cat $VOPA_SIM_STATE/smb.json").out)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["user"], "user502");

  // Only a bare address is accepted. With the ipv4: prefix and the port it is refused, so the awk
  // column in the pipeline has to yield the address alone.
  r = sb.exec({"/usr/samba/bin/smbcontrol", "smbd", "kill-client-ip", "ipv4:10.0.0.7:445"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ipv4:10.0.0.7:445 is not a valid IP address!\n");
}

TEST(SimPlumbing, FailureRulesCountMatchingCallsAndChangeNothing) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  // Fails the second call whose arguments match, with status 5. The remove call does not match
  // this text, so it neither counts nor fails. The blockdev rule has an empty pattern and count 0,
  // so it hits both calls.
  sb.failNth("dmsetup", "create ulvo_vol_", 2, 5, "injected");
  sb.failNth("blockdev", "", 0, 3, "always");
  std::string script;
  for (int i = 1; i <= 3; ++i) {
    script += "dmsetup create ulvo_vol_" + std::to_string(i) + " --table '" + table(dev) + "'\n";
  }
  script += "dmsetup remove ulvo_vol_1\nblockdev --getsz " + dev + "\nblockdev --getsz " + dev + "\n";
  sb.sh(script);
  std::vector<int> statuses;
  for (const auto& c : sb.calls()) statuses.push_back(c.status);
  // In script order: create 1 works, create 2 hits the rule, create 3 works again, the remove
  // works, and both blockdev calls fail with 3.
  EXPECT_EQ(statuses, (std::vector<int>{0, 5, 0, 0, 3, 3}));
  EXPECT_EQ(sb.calls("dmsetup")[1].output, "injected\n");
  auto dm = sb.dmState();
  EXPECT_FALSE(dm.contains("ulvo_vol_2"));
  EXPECT_TRUE(dm.contains("ulvo_vol_3"));

  sb.clearFailures();
  sb.clearCalls();
  // The name is still free because the injected failure created nothing, and with the rules
  // cleared the same command succeeds.
  EXPECT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_2", "--table", table(dev)}).status, 0);
  EXPECT_EQ(sb.calls().size(), 1u);
}

TEST(SimPlumbing, ConcurrentCallsLoseNoStateAndNoLogLines) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  std::string script;
  for (int i = 1; i <= 8; ++i) {
    // Each create runs in the background so that the eight overlap. The wait added below keeps the
    // shell alive until all have finished.
    script += "dmsetup create ulvo_vol_" + std::to_string(i) + " --table '" + table(dev) + "' &\n";
  }
  script += "wait\n";
  sb.sh(script);
  // Each call adds its own entry to shared state. If two calls read the same old state and both
  // wrote it back, one entry would vanish and the count would fall below 8.
  EXPECT_EQ(sb.dmState().size(), 8u);
  EXPECT_EQ(sb.calls("dmsetup").size(), 8u);
}

TEST(SimPlumbing, StandInsRefuseToRunWithoutAStateDirectory) {
  Sandbox sb;
  auto r = sb.sh("env -u VOPA_SIM_STATE dmsetup ls; echo rc=$?");
  // 97 is a status no other test here expects from a tool, so a broken setup cannot be mistaken
  // for an ordinary failure.
  EXPECT_EQ(r.out, "rc=97\n");
  EXPECT_NE(r.err.find("VOPA_SIM_STATE"), std::string::npos);
}

TEST(SimHarness, QueriesTheDatabaseAndKillsRunawayCommands) {
  Sandbox sb;
  auto r = sb.sh(
      "mkdir -p /mdata/db && /usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('/mdata/db/vopa.db'); "
      "c.execute('create table t (a, b)'); c.execute(\\\"insert into t values ('x', NULL), (2, '')\\\"); "
      "c.commit()\"");
  ASSERT_EQ(r.status, 0) << r.err;
  // query returns every value as text: SQL NULL becomes the word NULL, an empty string stays
  // empty, and the number 2 becomes "2".
  EXPECT_EQ(sb.query("select a, b from t order by rowid"),
            (std::vector<std::vector<std::string>>{{"x", "NULL"}, {"2", ""}}));
  EXPECT_THROW(sb.query("select nope from t"), std::runtime_error);

  sb.setTimeout(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  r = sb.sh("sleep 30");
  // The bound is far above the 500 ms timeout, to allow for a slow machine, yet well below the 30
  // seconds the sleep would take if it were not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A command ended by a signal is reported as 128 plus the signal number, and SIGKILL is 9,
  // giving 137.
  EXPECT_EQ(r.status, 128 + 9);
}

}  // namespace
}  // namespace vopa::e2e
