// The other stand-ins (dmsetup, blockdev, fenu, xfs_quota, Samba tools) and
// the shared plumbing: call log, failure rules, locking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

const std::string kKey = "00112233445566778899aabbccddeeff";

std::string table(const std::string& dev, const std::string& sectors = "2048",
                  const std::string& key = kKey) {
  return "0 " + sectors + " crypt zorp-yumo-plain64 " + key + " 0 " + dev + " 0";
}

TEST(SimDmsetup, CreateReadsTableFromStdinAndMakesTheNode) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  auto r = sb.exec({"dmsetup", "create", "ulvo_vol_1"}, table(dev) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.dmState()["ulvo_vol_1"]["table"], table(dev));
  EXPECT_EQ(sb.sh("test -f /dev/mapper/ulvo_vol_1").status, 0);
  struct stat st{};
  ASSERT_EQ(::stat((sb.dir() + "/dm.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto calls = sb.calls("dmsetup");
  ASSERT_EQ(calls.size(), 1u);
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
  const std::vector<Case> cases = {
      {"0 2048 crypt zorp-yumo-plain64 " + kKey + " 0 " + dev, "Invalid argument"},
      {"0 2048 linear " + dev + " 0", "Invalid argument"},
      {table(dev, "2048", "xyz0"), "Invalid argument"},
      {table(dev, "2048", "abc"), "Invalid argument"},
      {table(dev, "4096"), "Invalid argument"},
      {table("/dev/simdisk/none"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto r = sb.exec({"dmsetup", "create", "bad", "--table", c.table});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "device-mapper: reload ioctl on bad  failed: " + c.error + "\nCommand failed.\n");
  }
  EXPECT_EQ(sb.dmState(), json::object());
  EXPECT_NE(sb.sh("test -e /dev/mapper/bad").status, 0);
}

TEST(SimDmsetup, RemoveFailsWhenAbsentOrHeldByABackstore) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  ASSERT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_1", "--table", table(dev)}).status, 0);
  ASSERT_EQ(sb.exec({"targetcli"}, "cd /backstores/block\ncreate name=ulvo_vol_1 dev=/dev/mapper/ulvo_vol_1\n")
                .status,
            0);

  auto r = sb.exec({"dmsetup", "remove", "ulvo_vol_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "device-mapper: remove ioctl on ulvo_vol_1  failed: Device or resource busy\n"
                   "Command failed.\n");

  ASSERT_EQ(sb.exec({"targetcli"}, "cd /backstores/block\ndelete ulvo_vol_1\n").status, 0);
  EXPECT_EQ(sb.exec({"dmsetup", "remove", "ulvo_vol_1"}).status, 0);
  EXPECT_EQ(sb.dmState(), json::object());
  EXPECT_NE(sb.sh("test -e /dev/mapper/ulvo_vol_1").status, 0);

  r = sb.exec({"dmsetup", "remove", "ulvo_vol_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Device ulvo_vol_1 not found\nCommand failed.\n");
}

TEST(SimBlockdev, SizeFromTableRealDeviceOrFailure) {
  Sandbox sb;
  std::string fake = sb.addDisk("sdb", 10ull << 30);
  std::string loop = sb.addLoopDisk(3 << 20);
  ASSERT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_1", "--table", table(fake, "4096")}).status, 0);
  struct Case {
    std::string dev, out, err;
    int status;
  };
  const std::vector<Case> cases = {
      {fake, "20971520\n", "", 0},
      {loop, "6144\n", "", 0},  // answered by the real blockdev
      {"/dev/mapper/ulvo_vol_1", "4096\n", "", 0},
      {"/dev/simdisk/none", "", "blockdev: cannot open /dev/simdisk/none: No such file or directory\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    auto r = sb.exec({"blockdev", "--getsz", c.dev});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SimFenu, PrintsAFreshKeyOnlyForTheExpectedArguments) {
  Sandbox sb;
  auto r = sb.sh(
      "fenu 127.0.0.1:9999 symkey -a 'cbc(sm4)' -f hex kek --idx 2\n"
      "fenu 127.0.0.1:9999 symkey -a 'ecb(sm4)' -f hex kek --idx 0\n"
      "fenu 127.0.0.1:9999 symkey -a 'xts(sm4)' -f hex kek --idx 2; echo rc=$?\n"
      "fenu 127.0.0.1:9999 symkey -a 'cbc(sm4)' -f hex kek; echo rc=$?\n");
  std::regex expected("^[0-9a-f]{32}\n[0-9a-f]{32}\nrc=2\nrc=2\n$");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  EXPECT_NE(r.out.substr(0, 32), r.out.substr(33, 32));
}

TEST(SimXfsQuota, RecordsLimitsOnlyOnARealXfsMount) {
  Sandbox sb(/*useXfs=*/true);
  const std::string mnt = Sandbox::kEdataPath;
  auto r = sb.exec({"xfs_quota", "-x", "-c", "limit -u bsoft=0 bhard=10485760K isoft=0 ihard=0 500", mnt});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb.exec({"xfs_quota", "-x", "-c", "limit -u bsoft=0 bhard=1g isoft=0 ihard=0 501", mnt});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out),
            json::parse(R"({"/mdata/edata-fs": {"500": 10485760, "501": 1048576}})"));

  for (const std::string& path : {mnt + "/", std::string("/mdata")}) {
    r = sb.exec({"xfs_quota", "-x", "-c", "limit -u bsoft=0 bhard=1K isoft=0 ihard=0 502", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xfs_quota: cannot setup path for mount " + path + ": No such device or address\n");
  }
  r = sb.exec({"xfs_quota", "-x", "-c", "limit -u bsoft=0 bhard=ten isoft=0 ihard=0 502", mnt});
  EXPECT_EQ(r.status, 1);
  r = sb.exec({"xfs_quota", "-c", "limit -u bsoft=0 bhard=1K isoft=0 ihard=0 502", mnt});
  EXPECT_EQ(r.status, 1) << "limit needs expert mode";
  EXPECT_EQ(json::parse(sb.sh("cat $VOPA_SIM_STATE/quota.json").out)[mnt].size(), 2u);
}

TEST(SimSamba, SmbpasswdTakesPasswordTwiceOnStdinAndStoresOnlyAHash) {
  Sandbox sb;
  auto r = sb.exec({"/usr/samba/bin/smbpasswd", "-a", "user500"}, "s3cret!\ns3cret!\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Added user user500.\n"), std::string::npos);
  r = sb.exec({"/usr/samba/bin/smbpasswd", "-a", "user501"}, "one\ntwo\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Mismatch - password unchanged.\n"), std::string::npos);

  r = sb.sh("/usr/samba/bin/smbpasswd -d user500 && /usr/samba/bin/smbpasswd -e user501; echo rc=$?");
  EXPECT_EQ(r.out, "Disabled user user500.\nrc=1\n");
  EXPECT_EQ(r.err, "Failed to find entry for user user501.\n");

  std::string db = sb.sh("cat $VOPA_SIM_STATE/smb.json").out;
  EXPECT_EQ(db.find("s3cret"), std::string::npos);
  auto users = json::parse(db)["users"];
  EXPECT_EQ(users.size(), 1u);
  EXPECT_EQ(users["user500"]["enabled"], false);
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

  r = sb.exec({"/usr/samba/bin/smbcontrol", "smbd", "kill-client-ip", "ipv4:10.0.0.7:445"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ipv4:10.0.0.7:445 is not a valid IP address!\n");
}

TEST(SimPlumbing, FailureRulesCountMatchingCallsAndChangeNothing) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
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
  EXPECT_EQ(statuses, (std::vector<int>{0, 5, 0, 0, 3, 3}));
  EXPECT_EQ(sb.calls("dmsetup")[1].output, "injected\n");
  auto dm = sb.dmState();
  EXPECT_FALSE(dm.contains("ulvo_vol_2"));
  EXPECT_TRUE(dm.contains("ulvo_vol_3"));

  sb.clearFailures();
  sb.clearCalls();
  EXPECT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_2", "--table", table(dev)}).status, 0);
  EXPECT_EQ(sb.calls().size(), 1u);
}

TEST(SimPlumbing, ConcurrentCallsLoseNoStateAndNoLogLines) {
  Sandbox sb;
  std::string dev = sb.addDisk("sdb", 1 << 20);
  std::string script;
  for (int i = 1; i <= 8; ++i) {
    script += "dmsetup create ulvo_vol_" + std::to_string(i) + " --table '" + table(dev) + "' &\n";
  }
  script += "wait\n";
  sb.sh(script);
  EXPECT_EQ(sb.dmState().size(), 8u);
  EXPECT_EQ(sb.calls("dmsetup").size(), 8u);
}

TEST(SimPlumbing, StandInsRefuseToRunWithoutAStateDirectory) {
  Sandbox sb;
  auto r = sb.sh("env -u VOPA_SIM_STATE dmsetup ls; echo rc=$?");
  EXPECT_EQ(r.out, "rc=97\n");
  EXPECT_NE(r.err.find("VOPA_SIM_STATE"), std::string::npos);
}

}  // namespace
}  // namespace vopa::e2e
