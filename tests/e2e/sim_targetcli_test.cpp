// The targetcli stand-in must behave like the real target shell where vopa
// depends on it, or the end-to-end tests prove nothing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

const std::string kT = Sandbox::kTarget;
const std::string kLuns = "/iscsi/" + kT + "/tpg1/luns";
const std::string kAcls = "/iscsi/" + kT + "/tpg1/acls";
const std::string kHostA = "iqn.1994-05.com.example:host-a";
const std::string kHostB = "iqn.1994-05.com.example:host-b";

std::string aclPath(const std::string& init) { return kAcls + "/" + init; }

// Fake disks plus backstores vol1..volN on them, and the plain target.
std::string baseScript(Sandbox& sb, int volumes) {
  std::string s = "cd /backstores/block\n";
  for (int i = 1; i <= volumes; ++i) {
    std::string dev = sb.addDisk("d" + std::to_string(i), 1 << 20);
    s += "create name=vol" + std::to_string(i) + " dev=" + dev + "\n";
  }
  return s + "cd /iscsi\ncreate " + kT + "\n";
}

Result tcli(Sandbox& sb, const std::string& script) { return sb.exec({"targetcli"}, script); }

json mapped(Sandbox& sb, const std::string& init) {
  return sb.targetState()["targets"][kT]["tpg1"]["acls"][init]["mapped_luns"];
}

TEST(SimTargetcli, AclCreationMapsEveryTpgLun) {
  Sandbox sb;
  auto r = tcli(sb, baseScript(sb, 3) + "cd " + kLuns +
                        "\ncreate /backstores/block/vol1 lun=1\ncreate /backstores/block/vol3 lun=3\n"
                        "cd " + kAcls + "\ncreate " + kHostA + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mapped(sb, kHostA), json::parse(R"({"1": 1, "3": 3})"));
  EXPECT_NE(r.out.find("Created mapped LUN 1.\nCreated mapped LUN 3.\n"), std::string::npos) << r.out;
}

TEST(SimTargetcli, LunCreationMapsIntoEveryAclAtItsNumberOrLowestFreeIndex) {
  Sandbox sb;
  // host-a already uses index 2 (for LUN 1), so LUN 2 lands at index 0 there.
  auto r = tcli(sb, baseScript(sb, 2) + "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=1\n" +
                        "cd " + kAcls + "\ncreate " + kHostA + "\ncreate " + kHostB + "\n" +
                        "cd " + aclPath(kHostA) + "\ncreate mapped_lun=2 tpg_lun_or_backstore=1\n" +
                        "cd " + kLuns + "\ncreate /backstores/block/vol2 lun=2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mapped(sb, kHostA), json::parse(R"({"0": 2, "1": 1, "2": 1})"));
  EXPECT_EQ(mapped(sb, kHostB), json::parse(R"({"1": 1, "2": 2})"));
  EXPECT_NE(r.out.find("Created LUN 2->0 mapping in node ACL " + kHostA), std::string::npos);
}

// The per-object override vopa uses: with add_mapped_luns=false neither a new
// LUN nor a new ACL gets anything automatically; other ACLs and LUNs still do.
TEST(SimTargetcli, AddMappedLunsFalseMapsNothingAutomatically) {
  Sandbox sb;
  auto r = tcli(sb, baseScript(sb, 3) + "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=1\n" +
                        "cd " + kAcls + "\ncreate " + kHostA + " add_mapped_luns=false\ncreate " + kHostB + "\n" +
                        "cd " + kLuns + "\ncreate /backstores/block/vol2 lun=2 add_mapped_luns=false\n" +
                        "create /backstores/block/vol3 lun=3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mapped(sb, kHostA), json::parse(R"({"3": 3})"));
  EXPECT_EQ(mapped(sb, kHostB), json::parse(R"({"1": 1, "3": 3})"));
}

TEST(SimTargetcli, BackstoreDeletionCascadesThroughLunsAndMappedLuns) {
  Sandbox sb;
  const std::string chapLuns = "/iscsi/" + std::string(Sandbox::kChapTarget) + "/tpg1/luns";
  auto r = tcli(sb, baseScript(sb, 2) + "cd /iscsi\ncreate " + Sandbox::kChapTarget + "\n" +
                        "cd " + kAcls + "\ncreate " + kHostA + "\n" +
                        "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=1\n" +
                        "create /backstores/block/vol2 lun=2\n" +
                        "cd " + chapLuns + "\ncreate /backstores/block/vol1 lun=5\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(mapped(sb, kHostA), json::parse(R"({"1": 1, "2": 2})"));

  r = tcli(sb, "cd /backstores/block\ndelete vol1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto st = sb.targetState();
  EXPECT_FALSE(st["backstores"].contains("vol1"));
  EXPECT_EQ(st["targets"][kT]["tpg1"]["luns"], json::parse(R"({"2": "vol2"})"));
  EXPECT_EQ(st["targets"][Sandbox::kChapTarget]["tpg1"]["luns"], json::object());
  EXPECT_EQ(mapped(sb, kHostA), json::parse(R"({"2": 2})"));
}

// Every failing line prints the real shell's text, exits non-zero, leaves the
// state as it was and stops the script (the canary target is never made).
TEST(SimTargetcli, FailuresReportRealErrorTextAndStopTheScript) {
  Sandbox sb;
  sb.setSimSetting("targetcli", "strict");
  ASSERT_EQ(tcli(sb, baseScript(sb, 2) + "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=1\n" +
                         "cd " + kAcls + "\ncreate " + kHostA + "\n").status,
            0);
  const json before = sb.targetState();
  struct Case {
    std::string cd, line, error;
  };
  const std::vector<Case> cases = {
      // Named up to its first missing part, as the real shell does.
      {"/iscsi/iqn.2000-01.com.example:nope/tpg1", "ls", "No such path /iscsi/iqn.2000-01.com.example:nope"},
      {"/backstores/block", "create name=vol1 dev=/dev/simdisk/d2", "Storage object block/vol1 exists"},
      {"/backstores/block", "delete ghost", "No storage object named ghost."},
      {"/iscsi", "create " + kT, "This Target already exists in configFS"},
      {kLuns, "create /backstores/block/vol2 lun=1", "This LUN already exists in configFS"},
      {kLuns, "create /backstores/block/vol1 lun=4", "lun for storage object block/vol1 already exists"},
      {kLuns, "create /backstores/block/ghost lun=4", "No storage object named ghost."},
      {kLuns, "delete 9", "Invalid LUN"},
      {kAcls, "create " + kHostA, "This NodeACL already exists in configFS"},
      {kAcls, "delete " + kHostB,
       "No such NodeACL in configfs: /sys/kernel/config/target/iscsi/" + kT + "/tpgt_1/acls/" + kHostB},
      {aclPath(kHostA), "create mapped_lun=1 tpg_lun_or_backstore=1", "This MappedLUN already exists in configFS"},
      {aclPath(kHostA), "create mapped_lun=7 tpg_lun_or_backstore=7", "LUN 7 does not exist in this TPG"},
      // rtslib's limits, checked before anything else about the object.
      {aclPath(kHostA), "create mapped_lun=256 tpg_lun_or_backstore=1", "Mapped LUN must be 0 to 255"},
      {aclPath(kHostA), "delete mapped_lun=256", "Mapped LUN must be 0 to 255"},
      {kLuns, "create /backstores/block/vol2 lun=65536", "LUN must be 0 to 65535"},
      {kAcls, "create iqn.1994-05.com.example:host_c", "WWN not valid as: iqn, naa, eui"},
  };
  std::string bash;
  for (const auto& c : cases) {
    bash += "printf '%s\\n' '" + c.cd + "' '" + c.line +
            "' 'cd /iscsi' 'create iqn.2000-01.com.example:canary' | targetcli >/dev/null 2>&1\n";
  }
  sb.clearCalls();
  sb.sh(bash);
  auto calls = sb.calls("targetcli");
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(calls[i].status, 1);
    const std::string& out = calls[i].output;
    EXPECT_EQ(out.substr(out.size() - cases[i].error.size() - 1), cases[i].error + "\n") << out;
  }
  EXPECT_EQ(sb.targetState(), before);

  // The error goes to standard error, not standard output.
  auto r = tcli(sb, "cd /backstores/block\ndelete ghost\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No storage object named ghost.\n");
  EXPECT_EQ(r.out.find("ghost"), std::string::npos);
}

// The stock shell: a failed line is logged on standard error, the next
// lines still run, and the run exits 0.
TEST(SimTargetcli, StockShellLogsAFailedLineAndGoesOn) {
  Sandbox sb;
  auto r = tcli(sb, "cd /backstores/block\ndelete ghost\ncd /iscsi\ncreate " + kT + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "No storage object named ghost.\n");
  EXPECT_TRUE(sb.targetState()["targets"].contains(kT));
  // Words on the command line are one command, which exits 1 when it fails.
  EXPECT_EQ(sb.exec({"targetcli", "/backstores/block", "delete", "ghost"}).status, 1);
  // A run starts where the last one ended: after a failed `cd` the next line
  // runs there, so an initiator name becomes a target.
  r = tcli(sb, "cd /iscsi/" + kT + "/tpg1/nope\ncreate " + kHostA + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(sb.targetState()["targets"].contains(kHostA));
}

// vopa sees a failed line whichever way the shell reports it: a host
// created before the targets exist fails and is not stored.
TEST(SimTargetcli, VopaRecognisesFailedLinesOfEitherShell) {
  for (const char* mode : {"stock", "strict"}) {
    SCOPED_TRACE(mode);
    Sandbox sb;
    sb.setSimSetting("targetcli", mode);
    ASSERT_EQ(tcli(sb, "cd /iscsi\n").status, 0);
    Result r = sb.run({"host", "create", "-n", "hosta", "-i", kHostA});
    EXPECT_TRUE(r.out.find("错误: ") != std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("主机创建成功"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("No such path") != std::string::npos) << r.out;
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_host")[0][0], "0");
    // Whatever directory the shell's last run left it in, a missing path
    // runs nothing.
    EXPECT_EQ(sb.targetState()["targets"].size(), 0u);
  }
}

// What the kernel shows read-only under /sys/kernel/config/target, the
// stand-in shows there too, in step with every run.
TEST(SimTargetcli, ConfigfsMirrorShowsTheState) {
  Sandbox sb;
  ASSERT_EQ(tcli(sb, baseScript(sb, 1) + "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=3\n" + "cd " + kAcls +
                         "\ncreate " + kHostA + "\ncd " + aclPath(kHostA) + "\nset auth userid=u1 password=p1\n" +
                         "cd /iscsi/" + kT + "/tpg1\nset attribute authentication=1\n")
                .status,
            0);
  const std::string t = "/sys/kernel/config/target/iscsi/" + kT + "/tpgt_1";
  Result r = sb.sh("cd /sys/kernel/config/target && cat core/iblock_0/vol1/udev_path " + t + "/attrib/authentication " +
                   t + "/acls/" + kHostA + "/auth/userid " + t + "/acls/" + kHostA + "/auth/password && basename $(readlink " +
                   t + "/lun/lun_3/*) && basename $(readlink " + t + "/acls/" + kHostA + "/lun_3/*)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/simdisk/d1\n1\nu1\np1\nvol1\nlun_3\n");
  ASSERT_EQ(tcli(sb, "cd /backstores/block\ndelete vol1\n").status, 0);
  r = sb.sh("ls /sys/kernel/config/target/core/iblock_0 " + t + "/lun " + t + "/acls/" + kHostA);
  EXPECT_EQ(r.out.find("vol1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("lun_3"), std::string::npos) << r.out;
}

TEST(SimTargetcli, AclListingShowsMappedLunsInNaturalOrder) {
  Sandbox sb;
  std::string s = baseScript(sb, 3) + "cd " + kAcls + "\ncreate " + kHostA + "\ncreate " + kHostB +
                  "\ncd " + kLuns + "\ncreate /backstores/block/vol3 lun=10\n" +
                  "create /backstores/block/vol1 lun=1\ncreate /backstores/block/vol2 lun=2\n" +
                  "cd " + aclPath(kHostA) + "\nset auth userid=alice password=p'w\\d\n";
  ASSERT_EQ(tcli(sb, s).status, 0);
  auto a = tcli(sb, "cd " + aclPath(kHostA) + "\nls\n");
  auto b = tcli(sb, "cd " + aclPath(kHostB) + "\nls\n");
  ASSERT_EQ(a.status, 0) << a.err;

  // The first line follows the shell's prompt, as in the real output.
  std::regex line(R"((?:^|\n|> )( *)o- (\S+) \.+ \[([^\]]*)\])");
  std::vector<std::string> got;
  for (std::sregex_iterator it(a.out.begin(), a.out.end(), line), end; it != end; ++it) {
    got.push_back((*it)[1].str() + (*it)[2].str() + " [" + (*it)[3].str() + "]");
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     kHostA + " [1-way auth, Mapped LUNs: 3]",
                     "  mapped_lun1 [lun1 block/vol1 (rw)]",
                     "  mapped_lun2 [lun2 block/vol2 (rw)]",
                     "  mapped_lun10 [lun10 block/vol3 (rw)]",
                 }))
      << a.out;
  EXPECT_NE(b.out.find(kHostB + " ."), std::string::npos);
  EXPECT_NE(b.out.find(" [Mapped LUNs: 3]\n"), std::string::npos) << b.out;

  // vopa finds the numbers with this pattern in the whole output.
  std::regex vopaPattern(R"(mapped_lun\s*=?\s*(\d+))");
  std::vector<std::string> nums;
  for (std::sregex_iterator it(a.out.begin(), a.out.end(), vopaPattern), end; it != end; ++it) {
    nums.push_back((*it)[1]);
  }
  EXPECT_EQ(nums, (std::vector<std::string>{"1", "2", "10"}));
  // Values are stored as given, quotes and backslashes included.
  EXPECT_EQ(sb.targetState()["targets"][kT]["tpg1"]["acls"][kHostA]["auth"]["password"], "p'w\\d");
}

TEST(SimTargetcli, HoldsTheShellLockForItsWholeRun) {
  Sandbox sb;
  // A slow run (1 s, then the real work): the lock must be busy meanwhile.
  sb.addFailRule({{"prog", "targetcli"}, {"match", "create"}, {"pass", true}, {"sleep", 1}});
  auto r = sb.sh("printf 'cd /iscsi\\ncreate " + kT + "\\n' | targetcli >/dev/null & sleep 0.4\n"
                 "flock -n /run/targetcli.lock true; echo busy=$?\nwait $!; echo rc=$?\n"
                 "flock -n /run/targetcli.lock true; echo free=$?\n");
  EXPECT_EQ(r.out, "busy=1\nrc=0\nfree=0\n") << r.err;
  EXPECT_TRUE(sb.targetState()["targets"].contains(kT));

  // And it waits for a lock someone else holds instead of failing.
  auto hold = sb.holdTargetLock();
  r = sb.sh("printf 'cd /iscsi\\ndelete " + kT + "\\n' | timeout 0.5 targetcli; echo rc=$?");
  EXPECT_NE(r.out.find("rc=124"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(sb.targetState()["targets"].contains(kT));
}

// rtslib keeps iSCSI names in lower case, so a later path in the original
// case no longer finds the ACL.
TEST(SimTargetcli, InitiatorNamesAreStoredInLowerCase) {
  Sandbox sb;
  const std::string mixed = "iqn.1994-05.com.Example:Host-C";
  ASSERT_EQ(tcli(sb, "cd /iscsi\ncreate " + kT + "\ncd " + kAcls + "\ncreate " + mixed + "\n").status, 0);
  EXPECT_TRUE(sb.targetState()["targets"][kT]["tpg1"]["acls"].contains("iqn.1994-05.com.example:host-c"));
  auto r = tcli(sb, "cd " + aclPath(mixed) + "\nls\n");
  EXPECT_EQ(r.status, 0);  // the stock shell: logged, and exit 0
  EXPECT_EQ(r.err, "No such path " + aclPath(mixed) + "\n");
}

TEST(SimTargetcli, TargetWithEverythingUnderItGoesAtOnce) {
  Sandbox sb;
  ASSERT_EQ(tcli(sb, baseScript(sb, 1) + "cd " + kLuns + "\ncreate /backstores/block/vol1 lun=1\n" +
                         "cd " + kAcls + "\ncreate " + kHostA + "\ncd /iscsi\ndelete " + kT + "\n")
                .status,
            0);
  auto st = sb.targetState();
  EXPECT_EQ(st["targets"], json::object());
  EXPECT_TRUE(st["backstores"].contains("vol1"));
}

}  // namespace
}  // namespace vopa::e2e
