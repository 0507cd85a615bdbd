// The rebuild's batch applier: the stand-in applies vopa's lines to the
// simulated target the way the target shell does and takes only the lines
// the real applier takes; the real applier without rtslib or a kernel target
// does nothing and says so with its own exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

const std::string kT = Sandbox::kTarget;
const std::string kTpg = "/iscsi/" + kT + "/tpg1";
const std::string kHost = "iqn.1994-05.com.example:host-a";
const std::string kAcl = kTpg + "/acls/" + kHost;
// The applier as the package installs it: one zip file of its modules.
const std::string kRealApplier = VOPA_APPLIER;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The stand-in applier, like rtslib, takes TPG LUNs up to 65535 and mapped
// LUNs up to 255, and refuses one past either with rtslib's words.
TEST(BatchApplier, StandInKeepsRtslibsLunLimits) {
  Sandbox sb;
  const std::string dev = sb.addDisk("d1", 1 << 20);
  const std::string dev2 = sb.addDisk("d2", 1 << 20);
  const std::string script =
      "/iscsi create " + kT + "\n" +
      "/backstores/block create name=ulvo_vol_1 dev=" + dev + "\n" +
      "/backstores/block create name=ulvo_vol_2 dev=" + dev2 + "\n" +
      kTpg + "/acls create " + kHost + " add_mapped_luns=false\n" +
      kTpg + "/luns create /backstores/block/ulvo_vol_1 lun=65536 add_mapped_luns=false\n" +  // refused
      kTpg + "/luns create /backstores/block/ulvo_vol_1 lun=65535 add_mapped_luns=false\n" +
      kTpg + "/luns create /backstores/block/ulvo_vol_2 lun=300 add_mapped_luns=false\n" +
      kAcl + " create mapped_lun=256 tpg_lun_or_backstore=300\n" +                          // refused
      kAcl + " create mapped_lun=255 tpg_lun_or_backstore=65535\n" +
      kAcl + " create mapped_lun=0 tpg_lun_or_backstore=300\n";
  Result r = sb.exec({"vopa-lio-batch"}, script);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "LUN must be 0 to 65535\nMapped LUN must be 0 to 255\n");
  const json tpg = sb.targetState()["targets"][kT]["tpg1"];
  EXPECT_EQ(tpg["luns"], json::parse(R"({"300": "ulvo_vol_2", "65535": "ulvo_vol_1"})"));
  EXPECT_EQ(tpg["acls"][kHost]["mapped_luns"], json::parse(R"({"0": 300, "255": 65535})"));
}

TEST(BatchApplier, StandInAppliesVopasLinesAndLeavesTheRestToTargetcli) {
  Sandbox sb;
  const std::string dev = sb.addDisk("d1", 1 << 20);
  const std::string script =
      "/iscsi create " + kT + "\n" +                                                            // 1
      "/backstores/block create name=ulvo_vol_1 dev=" + dev + "\n" +                           // 2
      kTpg + "/acls create " + kHost + " add_mapped_luns=false\n" +                            // 3
      kAcl + " set auth userid=chapuser1 password=Secret123456\n" +                            // 4
      kTpg + "/luns create /backstores/block/ulvo_vol_1 lun=1 add_mapped_luns=false\n" +       // 5
      kAcl + " create mapped_lun=1 tpg_lun_or_backstore=1\n" +                                 // 6
      kAcl + " create mapped_lun=9 tpg_lun_or_backstore=9\n" +                                 // 7: fails
      "\n" +                                                                                    // 8: skipped
      "cd /iscsi\n" +                                                                          // 9: not taken
      kAcl + " ls\n" +                                                                         // 10: not taken
      kAcl + " set auth userid=u2 password=Old'Secret99\n" +                                   // 11: not taken
      kTpg + " set auth userid=u3\n";                                                          // 12: not taken
  Result r = sb.exec({"vopa-lio-batch"}, script);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "LUN 9 does not exist in this TPG\n"
            "Line 9 not applied by vopa-lio-batch: cd /iscsi\n"
            "Line 10 not applied by vopa-lio-batch: " + kAcl + " ls\n"
            "Line 11 not applied by vopa-lio-batch: " + kAcl + " set\n"
            "Line 12 not applied by vopa-lio-batch: " + kTpg + " set\n");
  EXPECT_FALSE(contains(r.out + r.err, "Secret")) << r.out << r.err;

  const json tpg = sb.targetState()["targets"][kT]["tpg1"];
  EXPECT_EQ(tpg["luns"], json::parse(R"({"1": "ulvo_vol_1"})"));
  EXPECT_EQ(tpg["acls"][kHost]["mapped_luns"], json::parse(R"({"1": 1})"));
  EXPECT_EQ(tpg["acls"][kHost]["auth"], json::parse(R"({"userid": "chapuser1", "password": "Secret123456"})"));
  EXPECT_EQ(tpg["portals"], json::parse(R"(["0.0.0.0:3260"])"));
  // Mirrored to configfs, where the rebuild reads it back.
  EXPECT_EQ(sb.sh("cat /sys/kernel/config/target/iscsi/" + kT + "/tpgt_1/acls/" + kHost + "/auth/userid").out,
            "chapuser1\n");
  const auto calls = sb.calls("vopa-lio-batch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, script);
}

TEST(BatchApplier, StandInHoldsTheShellLockForItsWholeRun) {
  Sandbox sb;
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"match", "create"}, {"pass", true}, {"sleep", 1}});
  auto r = sb.sh("printf '/iscsi create " + kT + "\\n' | vopa-lio-batch >/dev/null & sleep 0.4\n"
                 "flock -n /run/targetcli.lock true; echo busy=$?\nwait $!; echo rc=$?\n"
                 "flock -n /run/targetcli.lock true; echo free=$?\n");
  EXPECT_EQ(r.out, "busy=1\nrc=0\nfree=0\n") << r.err;
  EXPECT_TRUE(sb.targetState()["targets"].contains(kT));
}

// An rtslib_fb on PYTHONPATH that fails to import, or one that imports on a
// machine without /sys/kernel/config/target (the sandbox has none before the
// first target-shell run): status 3, the reason, no lock file, no state.
TEST(BatchApplier, RealApplierWithoutTheKernelTargetDoesNothing) {
  Sandbox sb;
  const std::string lib = sb.dir() + "/pylib";
  std::filesystem::create_directories(lib + "/broken/rtslib_fb");
  std::filesystem::create_directories(lib + "/empty/rtslib_fb");
  std::ofstream(lib + "/broken/rtslib_fb/__init__.py") << "raise ImportError('no kernel module here')\n";
  std::ofstream(lib + "/empty/rtslib_fb/__init__.py") << "";
  struct Case {
    const char* name;
    std::string pythonPath;
    std::string err;
  } cases[] = {
      {"rtslib cannot be imported", lib + "/broken",
       "vopa-lio-batch: rtslib_fb cannot be imported: no kernel module here\n"},
      {"no kernel target", lib + "/empty",
       "vopa-lio-batch: /sys/kernel/config/target is not there (configfs or target_core_mod missing)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = sb.sh("PYTHONPATH='" + c.pythonPath + "' python3 -B '" + kRealApplier + "'; echo status=$?",
                     "/iscsi create " + kT + "\n");
    EXPECT_EQ(r.out, "status=3\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/fs/run/targetcli.lock"));
  }
  Result usage = sb.sh("python3 -B '" + kRealApplier + "' --now </dev/null; echo status=$?");
  EXPECT_EQ(usage.out, "status=2\n");
  EXPECT_EQ(usage.err, "usage: vopa-lio-batch < SCRIPT\n");
}

}  // namespace
}  // namespace vopa::e2e
