// The target's state and the rebuild: reading configfs, the shell's listing
// and device-mapper's list; and what the rebuild sends against fake outside
// programs. The plan itself is tested in plan_test.cpp.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "fake_tools.h"
#include "rebuild_names.h"
#include "row_manager.h"
#include "vdisk/plan.h"
#include "vdisk/state.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::vdisk::testing::FakeTools;
using vopa::vdisk::testing::Line;
using namespace vopa::vdisk::testing::names;

namespace {

namespace fs = std::filesystem;


// ---- reading ----------------------------------------------------------------

TEST(TargetState, ListingOfTheRealShell) {
  // `targetcli ls /` on a pipe, as targetcli-fb 2.1.53 prints it.
  const std::string listing =
      "o- / ......................................................................... [...]\n"
      "  o- backstores .............................................................. [...]\n"
      "  | o- block .................................................. [Storage Objects: 2]\n"
      "  | | o- other ....................... [/dev/sdc (1.0GiB) write-thru deactivated]\n"
      "  | | | o- alua ................................................... [ALUA Groups: 1]\n"
      "  | | |   o- default_tg_pt_gp ....................... [ALUA state: Active/optimized]\n"
      "  | | o- ulvo_vol_1 ..... [/dev/mapper/ulvo_vol_1 (1.0GiB) write-thru activated]\n"
      "  | o- fileio ................................................. [Storage Objects: 0]\n"
      "  o- iscsi ............................................................ [Targets: 2]\n"
      "  | o- " + C + " ......................................... [TPGs: 1]\n"
      "  | | o- tpg1 ................................................ [no-gen-acls, auth per-acl]\n"
      "  | |   o- acls .......................................................... [ACLs: 1]\n"
      "  | |   | o- " + IQN_C + " ........................ [1-way auth, Mapped LUNs: 1]\n"
      "  | |   |   o- mapped_lun10 .......................... [lun1 block/ulvo_vol_1 (rw)]\n"
      "  | |   o- luns .......................................................... [LUNs: 1]\n"
      "  | |   | o- lun1 ......... [block/ulvo_vol_1 (/dev/mapper/ulvo_vol_1) (default_tg_pt_gp)]\n"
      "  | |   o- portals .................................................... [Portals: 1]\n"
      "  | |     o- 0.0.0.0:3260 ..................................................... [OK]\n"
      "  | o- " + P + " ......................................... [TPGs: 1]\n"
      "  |   o- tpg1 ...................................................... [no-gen-acls, no-auth]\n"
      "  |     o- acls .......................................................... [ACLs: 1]\n"
      "  |     | o- IQN.1994-05.com.example:Plain1 ...................... [Mapped LUNs: 0]\n"
      "  |     o- luns .......................................................... [LUNs: 0]\n"
      "  o- loopback ......................................................... [Targets: 0]\n";
  TargetState st = ParseTargetcliListing(listing);
  EXPECT_FALSE(st.fromConfigfs);
  EXPECT_EQ(st.backstores, (std::map<std::string, std::string>{{"other", "/dev/sdc"},
                                                               {"ulvo_vol_1", "/dev/mapper/ulvo_vol_1"}}));
  ASSERT_EQ(st.targets.size(), 2u);
  const TpgState* c = st.tpg(C);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->authentication);
  EXPECT_EQ(c->luns, (std::map<int64_t, std::string>{{1, "ulvo_vol_1"}}));
  const AclState* acl = st.acl(C, IQN_C);
  ASSERT_NE(acl, nullptr);
  EXPECT_TRUE(acl->hasAuth);
  EXPECT_FALSE(acl->userid.has_value());  // a listing does not show the values
  EXPECT_EQ(acl->mappedLuns, (std::map<int64_t, int64_t>{{10, 1}}));
  EXPECT_FALSE(st.tpg(P)->authentication);
  EXPECT_NE(st.acl(P, IQN_P), nullptr);  // names compared without regard to case
  EXPECT_EQ(st.lunOfBackstore(C, "ulvo_vol_1"), 1);
  EXPECT_TRUE(ParseTargetcliListing("").targets.empty());
}

TEST(TargetState, ConfigfsTree) {
  vopa::testing::TempDir dir;
  const fs::path root = dir.path() + "/target";
  auto mk = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    vopa::testing::WriteFile(root / rel, text);
  };
  mk("core/iblock_0/ulvo_vol_2/udev_path", "/dev/mapper/ulvo_vol_2\n");
  mk("core/iblock_0/ulvo_vol_2/enable", "1\n");
  mk("core/alua/lu_gp", "");  // not a block backstore directory
  const fs::path tpg = root / "iscsi" / C / "tpgt_1";
  mk(fs::path("iscsi") / C / "tpgt_1/attrib/authentication", "1\n");
  mk("iscsi/lio_version", "v4\n");
  fs::create_directories(tpg / "lun/lun_2");
  fs::create_symlink("../../../../../../target/core/iblock_0/ulvo_vol_2", tpg / "lun/lun_2/a1b2c3d4e5");
  mk(fs::path("iscsi") / C / "tpgt_1/acls" / IQN_C / "auth/userid", "chapuser\n");
  mk(fs::path("iscsi") / C / "tpgt_1/acls" / IQN_C / "auth/password", CHAP_PW + "\n");
  fs::create_directories(tpg / "acls" / IQN_C / "lun_2");
  fs::create_symlink("../../../../../../target/iscsi/x/tpgt_1/lun/lun_2", tpg / "acls" / IQN_C / "lun_2/f00");
  fs::create_directories(root / "iscsi" / P / "tpgt_1/acls" / IQN_P);

  auto st = ReadConfigfs(root.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->fromConfigfs);
  EXPECT_EQ(st->backstores, (std::map<std::string, std::string>{{"ulvo_vol_2", "/dev/mapper/ulvo_vol_2"}}));
  EXPECT_TRUE(st->tpg(C)->authentication);
  EXPECT_EQ(st->tpg(C)->luns, (std::map<int64_t, std::string>{{2, "ulvo_vol_2"}}));
  const AclState* acl = st->acl(C, IQN_C);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->userid, "chapuser");
  EXPECT_EQ(acl->password, CHAP_PW);
  EXPECT_EQ(acl->mappedLuns, (std::map<int64_t, int64_t>{{2, 2}}));
  const AclState* plain = st->acl(P, IQN_P);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->hasAuth);
  EXPECT_FALSE(st->tpg(P)->authentication);
  EXPECT_FALSE(ReadConfigfs(dir.path() + "/missing"));
}

// A command reads only its scope; what it reads must still be complete for
// its decisions (the finding's text names the LUN a foreign mapped LUN
// leads to).
TEST(TargetState, ScopedReadsKeepWhatTheirFindingsUse) {
  vopa::testing::TempDir dir;
  const fs::path root = dir.path() + "/target";
  auto mk = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    vopa::testing::WriteFile(root / rel, text);
  };
  const fs::path tpg = root / "iscsi" / C / "tpgt_1";
  for (int n : {1, 2, 3}) {
    const std::string so = "ulvo_vol_" + std::to_string(n);
    mk("core/iblock_" + std::to_string(n) + "/" + so + "/udev_path", "/dev/mapper/" + so + "\n");
    fs::create_directories(tpg / "lun" / ("lun_" + std::to_string(n)));
    fs::create_symlink("../../../../../../target/core/iblock_" + std::to_string(n) + "/" + so,
                       tpg / "lun" / ("lun_" + std::to_string(n)) / "a1b2");
  }
  mk(fs::path("iscsi") / C / "tpgt_1/attrib/authentication", "1\n");
  // The initiator's mapped LUN 1 leads to TPG LUN 3; another initiator maps 2.
  const std::string upper = "iqn.1994-05.com.example:CHAP1";
  mk(fs::path("iscsi") / C / "tpgt_1/acls" / upper / "auth/userid", "chapuser\n");
  fs::create_directories(tpg / "acls" / upper / "lun_1");
  fs::create_symlink("../../../../../../target/iscsi/x/tpgt_1/lun/lun_3", tpg / "acls" / upper / "lun_1/f00");
  fs::create_directories(tpg / "acls" / IQN_P / "lun_2");
  fs::create_symlink("../../../../../../target/iscsi/x/tpgt_1/lun/lun_2", tpg / "acls" / IQN_P / "lun_2/f01");

  auto mapping = ReadConfigfs(root.string(), StateScope::Mapping(IQN_C, 1));
  ASSERT_TRUE(mapping) << mapping.error().text();
  // Of the backstores, the volume's alone, with its device.
  EXPECT_EQ(mapping->backstores, (std::map<std::string, std::string>{{"ulvo_vol_1", "/dev/mapper/ulvo_vol_1"}}));
  EXPECT_EQ(mapping->tpg(C)->luns, (std::map<int64_t, std::string>{{1, "ulvo_vol_1"}, {3, "ulvo_vol_3"}}));
  // The initiator's own, found whatever its case, and the other's mapped
  // LUNs alone: who else reaches a TPG LUN.
  ASSERT_EQ(mapping->tpg(C)->acls.size(), 2u);
  EXPECT_EQ(mapping->acl(C, IQN_P)->mappedLuns, (std::map<int64_t, int64_t>{{2, 2}}));
  EXPECT_FALSE(mapping->acl(C, IQN_P)->userid.has_value());
  EXPECT_EQ(FindMappedLun(*mapping, C, IQN_C, 1, 1).detail,
            FindMappedLun(*ReadConfigfs(root.string()), C, IQN_C, 1, 1).detail);
  EXPECT_EQ(FindTpgLun(*mapping, C, 1).kind, Finding::Ours);

  auto host = ReadConfigfs(root.string(), StateScope::Initiator(IQN_P));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->tpg(C)->luns.empty());
  EXPECT_TRUE(host->tpg(C)->authentication);
  EXPECT_EQ(FindAcl(*host, C, IQN_P).detail, FindAcl(*ReadConfigfs(root.string()), C, IQN_P).detail);
  EXPECT_EQ(host->acl(C, IQN_C), nullptr);

  auto volumes = ReadConfigfs(root.string(), StateScope::Volumes());
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->backstores.size(), 3u);
  EXPECT_TRUE(volumes->hasBackstore("ulvo_vol_2"));
  EXPECT_EQ(LunsInUse(*volumes), (std::set<int64_t>{1, 2, 3}));
  EXPECT_TRUE(volumes->tpg(C)->acls.empty());
}

// Only a block backstore can be one of ours: a TPG LUN exporting another
// kind under a vopa name is foreign, in both readers.
TEST(TargetState, ExportsOfOtherKindsAreForeign) {
  vopa::testing::TempDir dir;
  const fs::path root = dir.path() + "/target";
  const fs::path tpg = root / "iscsi" / C / "tpgt_1";
  const struct {
    int lun;
    std::string hba;
    std::string read;
  } cases[] = {{1, "fileio_0", "fileio/ulvo_vol_1"},
               {2, "rd_mcp_1", "ramdisk/ulvo_vol_2"},
               {3, "pscsi_2", "pscsi/ulvo_vol_3"},
               {4, "iblock_3", "ulvo_vol_4"}};
  for (const auto& c : cases) {
    const std::string so = "ulvo_vol_" + std::to_string(c.lun);
    fs::create_directories(root / "core" / c.hba / so);
    vopa::testing::WriteFile(root / "core" / c.hba / so / "udev_path", "/tmp/x\n");
    const fs::path lun = tpg / "lun" / ("lun_" + std::to_string(c.lun));
    fs::create_directories(lun);
    fs::create_symlink("../../../../../../target/core/" + c.hba + "/" + so, lun / "a1b2");
  }
  auto st = ReadConfigfs(root.string());
  ASSERT_TRUE(st) << st.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hba);
    EXPECT_EQ(st->tpg(C)->luns.at(c.lun), c.read);
    EXPECT_EQ(FindTpgLun(*st, C, c.lun).kind, c.lun == 4 ? Finding::Ours : Finding::Foreign);
  }
  EXPECT_EQ(st->backstores.size(), 1u);  // block backstores only

  const std::string listing =
      "o- / ......................................................................... [...]\n"
      "  o- iscsi ............................................................ [Targets: 1]\n"
      "    o- " + C + " ......................................... [TPGs: 1]\n"
      "      o- tpg1 ................................................ [no-gen-acls, auth per-acl]\n"
      "        o- luns .......................................................... [LUNs: 2]\n"
      "          o- lun1 ......... [fileio/ulvo_vol_1 (/tmp/f) (default_tg_pt_gp)]\n"
      "          o- lun4 ......... [block/ulvo_vol_4 (/dev/mapper/ulvo_vol_4) (default_tg_pt_gp)]\n";
  TargetState ls = ParseTargetcliListing(listing);
  EXPECT_EQ(FindTpgLun(ls, C, 1).kind, Finding::Foreign);
  EXPECT_EQ(FindTpgLun(ls, C, 4).kind, Finding::Ours);
}

// A device is the volume's only when its one crypt segment has the row's
// cipher, key, disk (by number) and the disk's length.
TEST(TargetState, DeviceTablesJudgeIdentity) {
  std::map<std::string, DmDevice> devs = ParseDmInfo("ulvo_vol_1:1\nulvo_vol_2:0\nulvo_vol_3:0\nulvo_vol_4:0\n");
  ParseDmTables(utils::Secret("ulvo_vol_1: 0 2097152 crypt aes-cbc-plain64 00AA 0 7:1 0\n"
                              "ulvo_vol_2: 0 100 linear 7:2 0\n"
                              "ulvo_vol_2: 100 100 linear 7:3 0\n"
                              "ulvo_vol_3: 0 2097152 crypt aes-cbc-plain64 :32:logon:cryptsetup:x 0 /tmp/disk 0\n"
                              "other: 0 8 zero\n"),
                devs);
  EXPECT_EQ(devs["ulvo_vol_1"].openCount, 1);
  ASSERT_TRUE(devs["ulvo_vol_1"].segments);
  EXPECT_EQ(devs["ulvo_vol_1"].table, "0 2097152 crypt aes-cbc-plain64 00AA 0 7:1 0\n");
  EXPECT_FALSE(devs["ulvo_vol_4"].segments);  // no table read: taken as it is
  EXPECT_FALSE(devs.count("other"));

  EncryptedVolume v;
  v.Algorithm = "aes-cbc-plain64";
  v.Key = utils::Secret("00aa");
  v.Device = "/dev/sdb";
  const DiskIdentity disk{"7:1", 2097152};
  const struct {
    const char* what;
    std::string dev;
    EncryptedVolume row;
    DiskIdentity disk;
    const char* why;  // empty: the volume's own
  } cases[] = {
      {"the row's, key case aside", "ulvo_vol_1", v, disk, ""},
      {"another key", "ulvo_vol_1", [&] { auto w = v; w.Key = utils::Secret("00ab"); return w; }(), disk, "密钥与数据库不符"},
      {"another cipher", "ulvo_vol_1", [&] { auto w = v; w.Algorithm = "aes-xts-plain64"; return w; }(), disk,
       "算法为 aes-cbc-plain64，不是 aes-xts-plain64"},
      {"another disk", "ulvo_vol_1", v, DiskIdentity{"7:9", 2097152}, "底层设备为 7:1，不是 /dev/sdb (7:9)"},
      {"another length", "ulvo_vol_1", v, DiskIdentity{"7:1", 4194304}, "长度为 2097152 扇区，不是 4194304"},
      {"two segments", "ulvo_vol_2", v, disk, "表有 2 段"},
      {"unread", "ulvo_vol_4", v, disk, ""},
  };
  for (const auto& c : cases) {
    auto why = DeviceMismatch(devs[c.dev], c.row, c.disk);
    EXPECT_EQ(why.value_or(""), c.why) << c.what;
  }
  // A disk that is no block device is named by its path.
  EncryptedVolume f = v;
  f.Key = utils::Secret(":32:logon:cryptsetup:x");
  f.Device = "/tmp/disk";
  EXPECT_FALSE(DeviceMismatch(devs["ulvo_vol_3"], f, DiskIdentity{}));
}

TEST(TargetState, DeviceMapperList) {
  auto devs = ParseDmInfo("ulvo_vol_1:0\nulvo_vol_12:2\nother:0\nulvo_vol_01:0\nulvo_vol_3:?\n");
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs["ulvo_vol_1"].openCount, 0);
  EXPECT_EQ(devs["ulvo_vol_12"].openCount, 2);
  EXPECT_EQ(devs["ulvo_vol_3"].openCount, 1);  // unreadable: taken as in use
  EXPECT_TRUE(ParseDmInfo("No devices found\n").empty());
  EXPECT_EQ(VopaLunOf("ulvo_vol_7"), 7);
  EXPECT_FALSE(VopaLunOf("ulvo_vol_0"));
  EXPECT_FALSE(VopaLunOf("ulvo_vol_7x"));
}

// ---- the rebuild against fakes ------------------------------------------------

// A fake appliance: targetcli and dmsetup are shell fakes over a configfs
// tree in the temp directory; a batch (more than two lines) swaps in the tree
// prepared in `after/`.
class RebuildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The batch applier sits where the configuration says; a test that
    // wants one writes it there.
    vopa::testing::WriteFile(fakes.dir() / "vopa.toml", "[database]\ndbPath = \"" + fakes.dbPath() +
                                                            "\"\n[iscsi]\ntargetName = \"" + P +
                                                            "\"\nchapTargetName = \"" + C +
                                                            "\"\nbatchApplier = \"" + applier() + "\"\n");
    cfs = fakes.dir() / "configfs";
    fs::create_directories(cfs + "/iscsi");
    SetConfigfsRootForTest(cfs);
    fakes.tool("dmsetup", "echo 'No devices found'");
    auto m = NewVdiskManagerAt(fakes.dbPath());
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
  }
  void TearDown() override { SetConfigfsRootForTest(kConfigfsTarget); }

  template <class F>
  std::string capture(F fn) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    fn(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }
  int runs(const std::string& prog) {
    int n = 0;
    for (const auto& c : fakes.calls()) n += c.prog == prog;
    return n;
  }
  int targetcliRuns() { return runs("targetcli"); }
  std::string applier() const { return fakes.dir() / "vopa-lio-batch"; }
  // A fake target program that makes in configfs what the lines ask for:
  // the two targets (CHAP authentication included) and the plain host's ACL.
  std::string makesWhatItIsAsked() const {
    return "case \"$in\" in *'/iscsi create'*) mkdir -p '" + cfs + "/iscsi/" + P + "/tpgt_1' '" + cfs + "/iscsi/" + C +
           "/tpgt_1/attrib' && echo 1 > '" + cfs + "/iscsi/" + C + "/tpgt_1/attrib/authentication';; esac\n"
           "case \"$in\" in *'acls create'*) mkdir -p '" + cfs + "/iscsi/" + P + "/tpgt_1/acls/" + IQN_P + "';; esac\n";
  }

  FakeTools fakes;
  std::string cfs;
  vopa::vdisk::testing::RowManager mgr;
};

TEST_F(RebuildRun, IntactAppliancePrintsSkipsAndRunsNoTargetShell) {
  fs::create_directories(cfs + "/iscsi/" + P + "/tpgt_1");
  fs::create_directories(cfs + "/iscsi/" + C + "/tpgt_1/attrib");
  vopa::testing::WriteFile(cfs + "/iscsi/" + C + "/tpgt_1/attrib/authentication", "1\n");
  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_TRUE(res) << res.error().text();
  // Nothing was created, so no line says so.
  EXPECT_EQ(out, "    target " + P + " 已存在，跳过创建\n    target " + C +
                     " 已存在，跳过创建\n开始重建加密卷，共 0 个...\n\n开始重建主机，共 0 个...\n\n开始重建映射，共 0 个...\n");
  EXPECT_EQ(targetcliRuns(), 0);
}

TEST_F(RebuildRun, WipedTargetsComeInOneRunAndStockShellFailuresAreSeen) {
  // The stock shell: every line logged as failed on stderr, exit 0.
  fakes.tool("targetcli", "echo 'No such path /iscsi' >&2; exit 0");
  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_FALSE(res);
  // One batch, then the plain target on its own for its real error.
  EXPECT_EQ(res.error().text(), "命令执行失败,创建 target 失败: targetcli: No such path /iscsi, 输出: No such path /iscsi\n");
  EXPECT_EQ(targetcliRuns(), 2);
  EXPECT_EQ(out, "");
}

TEST_F(RebuildRun, BusyLockAtTheFirstTargetStepStops) {
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto res = mgr.Rebuild(nullptr);
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "命令执行失败,创建 target 失败: 命令执行失败,targetcli 正在被占用,请稍后重试, 输出: ");
  EXPECT_EQ(targetcliRuns(), 0);
}

// Each batch goes to the applier when it is installed, to targetcli when it
// is not; an applier that says it cannot work here (status 3, nothing done)
// hands this batch and the rest of the run to targetcli.
TEST_F(RebuildRun, BatchesGoToTheApplierWhenItCanWork) {
  ASSERT_TRUE(mgr.insertHost("h-plain", IQN_P, "", ""));
  struct Case {
    const char* name;
    std::function<void()> install;
    int applierRuns, targetcliRuns;
  } cases[] = {
      {"installed", [this] { fakes.tool("vopa-lio-batch", makesWhatItIsAsked()); }, 1, 0},
      {"missing", [] {}, 0, 1},
      {"not executable",
       [this] {
         fakes.tool("vopa-lio-batch", makesWhatItIsAsked());
         ::chmod(applier().c_str(), 0644);
       },
       0, 1},
      {"unavailable", [this] { fakes.tool("vopa-lio-batch", "echo 'rtslib_fb cannot be imported' >&2; exit 3"); }, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfs + "/iscsi");
    fs::create_directories(cfs + "/iscsi");
    fs::remove(applier());
    fakes.tool("targetcli", makesWhatItIsAsked());
    c.install();
    fakes.clearCalls();
    Result<RebuildResult> res;
    std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->HostsSuccess, 1) << out;
    EXPECT_EQ(out, "    已创建 target: " + P + "\n    已创建 target: " + C +
                       "\n开始重建加密卷，共 0 个...\n\n开始重建主机，共 1 个...\n    已创建 ACL: " + IQN_P +
                       "\n  [成功] h-plain (IQN=" + IQN_P + ")\n\n开始重建映射，共 0 个...\n");
    EXPECT_EQ(runs("vopa-lio-batch"), c.applierRuns);
    EXPECT_EQ(targetcliRuns(), c.targetcliRuns);
    // Both get the same lines, nothing in argv: the targets and the ACL in
    // one run, since the plan only adds.
    const std::string lines = Line(scripts::createTarget(P)) + Line(scripts::createTarget(C)) +
                              Line(scripts::enableAuthentication(C)) + Line(scripts::createAcl(P, IQN_P));
    for (const auto& call : fakes.calls()) {
      if (call.prog != "targetcli" && call.prog != "vopa-lio-batch") continue;
      EXPECT_TRUE(call.args.empty()) << call.prog;
      EXPECT_EQ(call.input, lines);
    }
  }
  EXPECT_NE(fakes.log().find("批量应用程序 " + applier() + " 不可用，改用 targetcli: exit status 3, 输出: rtslib_fb cannot be imported"),
            std::string::npos)
      << fakes.log();
}

}  // namespace
