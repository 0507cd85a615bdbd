// Volume keys, device sizes and the encrypted-volume lifecycle against fake
// blockdev, dmsetup, fenu and targetcli.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "fake_tools.h"
#include "row_manager.h"
#include "utils/interrupt.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::testing::WriteFile;
using vopa::vdisk::testing::FakeTools;
using vopa::vdisk::testing::Line;

namespace {

// A cipher whose key GenerateKey makes itself, without running a tool. Tests that use it expect no
// fenu call between blockdev and dmsetup.
const std::string kSoft = "zorp-yumo-plain64";

// Gives each test its own fake tools, configuration and manager. The members are built in
// declaration order and destroyed in reverse, so the fakes exist before SetUp loads the
// configuration and outlive the manager, and cfg outlives it too. Tests drive the manager through
// create and its public calls, or plant rows with addRow, then compare the commands the fakes
// recorded, the rows and the error texts.
class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = vconfig::Load();
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs with an
    // unset manager.
    ASSERT_TRUE(c) << c.error().text();
    cfg = std::move(*c);
    auto m = NewVdiskManager(cfg);
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
  }
  void TearDown() override { EXPECT_TRUE(mgr.Close()); }

  // Goes through the full create path. The LUN, key and size are passed as 0, "" and 0 because the
  // manager works them out itself; a test reads them back from the stored row.
  Status create(const std::string& name, const std::string& device = "/dev/sdb", const std::string& alg = kSoft) {
    return mgr.CreateEncryptedVolume({name, 0, device, "", 0, alg});
  }
  // Writes the row straight to the table, so no tool is called and no device or backstore exists
  // for it. The fixed key 00ff and size 1 are what the removal test later finds in the kept table.
  // A failed insert is reported, but the ASSERT leaves only this helper, not the calling test.
  void addRow(const std::string& name, int64_t lun, const std::string& device) {
    ASSERT_TRUE(mgr.insertVolume({name, lun, device, "00ff", 1, kSoft}));
  }
  // Folds success and failure into one string, so a table of cases can hold "ok" or the exact
  // error text in the same column.
  std::string text(const Status& s) { return s ? "ok" : s.error().text(); }
  // A delete's result without the kept table's path.
  static Status status(const Result<std::string>& r) { return r ? Status{} : Status(Fail(r.error())); }

  FakeTools fakes;
  vconfig::Config cfg;
  vopa::vdisk::testing::RowManager mgr;
};

TEST(VolumeNames, DerivedFromTheLUN) {
  EXPECT_EQ(DMName(3), "ulvo_vol_3");
  EXPECT_EQ(MappedPath(DMName(3)), "/dev/mapper/ulvo_vol_3");
  // The fields are start sector, length in sectors, target type, cipher, key, IV offset, device
  // and offset on the device. The length is thus a count of 512-byte sectors, not bytes or GiB.
  EXPECT_EQ(TableLine(2048, kSoft, "abcd", "/dev/sdb"), "0 2048 crypt zorp-yumo-plain64 abcd 0 /dev/sdb 0");
}

TEST_F(Volumes, KeyFamilies) {
  auto soft = GenerateKey(kSoft, cfg.Algorithm);
  ASSERT_TRUE(soft) << soft.error().text();
  EXPECT_TRUE(std::regex_match(*soft, std::regex("[0-9a-f]{32}"))) << *soft;
  // A second call must give another key. Two random 128-bit values are equal so rarely that the
  // check does not make the test flaky.
  EXPECT_NE(*GenerateKey(kSoft, cfg.Algorithm), *soft);
  EXPECT_TRUE(fakes.calls().empty());

  // The fake pads its answer with spaces and a line break and uses upper-case digits. The expected
  // key shows that the surrounding blanks are cut off while the case is kept as printed.
  fakes.tool("fenu", "printf '  00112233445566778899AABBCCDDEEFF \\n'");
  // The mode is the text between the outer brackets of the cipher: "capi:fenu(cbc(sm4))-plain64"
  // gives "cbc(sm4)". It is the only argument that differs between the two calls.
  for (const auto& [cipher, mode] : {std::pair{"capi:fenu(cbc(sm4))-plain64", "cbc(sm4)"},
                                   std::pair{"capi:fenu(ecb(sm4))-plain64", "ecb(sm4)"}}) {
    fakes.clearCalls();
    auto key = GenerateKey(cipher, cfg.Algorithm);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, "00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(fakes.calls().size(), 1u);
    EXPECT_EQ(fakes.calls()[0].args,
              (std::vector<std::string>{"10.0.0.9:8008", "symkey", "-a", mode, "-f", "hex", "kek", "--idx", "7"}));
  }
  // The HSM's key is output, and output is never logged.
  EXPECT_EQ(fakes.log().find("00112233445566778899AABBCCDDEEFF"), std::string::npos);

  fakes.clearCalls();
  // XTS is refused in the plain and in the fenu spelling, and so is an empty cipher: GenerateKey
  // supplies no default, that is done earlier in a create. The refusal comes before any program is
  // started, which the empty call list below confirms.
  for (const char* cipher : {"aes-xts-plain64", "sm4-xts-plain64", "capi:fenu(xts(sm4))-plain64", ""}) {
    auto key = GenerateKey(cipher, cfg.Algorithm);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), std::string("不支持的算法: ") + cipher);
  }
  EXPECT_TRUE(fakes.calls().empty());

  fakes.tool("fenu", "echo 'hsm unreachable'; exit 3");
  auto failed = GenerateKey("capi:fenu(cbc(sm4))-plain64", cfg.Algorithm);
  ASSERT_FALSE(failed);
  // The exit status and the tool's output both reach the error text, and the output's own line
  // break is kept.
  EXPECT_EQ(failed.error().text(), "生成密钥失败: exit status 3, 输出: hsm unreachable\n");
}

TEST_F(Volumes, DeviceSize) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Each body is the shell script blockdev is replaced with. The parser skips leading blanks and
  // stops at the first character that is not a digit, so "12abc" reads as 12, while text or blank
  // lines with no leading number are an error. A failing exit status is reported with the output
  // instead of parsing it.
  const Case cases[] = {
      {"printf ' 3145728 \\n'", "3145728"},
      {"echo 12abc", "12"},
      {"echo abc", "解析设备大小失败: expected integer"},
      {"echo; echo", "解析设备大小失败: expected integer"},
      {"echo 'blockdev: cannot open /dev/sdz: No such file or directory'; exit 1",
       "获取设备大小失败: exit status 1, 输出: blockdev: cannot open /dev/sdz: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    fakes.tool("blockdev", c.body);
    auto got = getDeviceSize("/dev/sdz");
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.want);
  }
  EXPECT_EQ(fakes.calls()[0].args, (std::vector<std::string>{"--getsz", "/dev/sdz"}));
}

TEST_F(Volumes, CreateRunsTheToolsInOrderAndRecordsTheRow) {
  fakes.tool("blockdev", "echo 3221225");  // about 1.5 GiB
  ASSERT_EQ(text(create("vol1")), "ok");
  auto v = mgr.getVolume("vol1", Keys::Read);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->LUN, 1);
  EXPECT_EQ(v->Device, "/dev/sdb");
  // The row holds whole GiB, rounded down. One GiB is 2097152 sectors of 512 bytes, so 3221225 /
  // 2097152 is about 1.54 and is stored as 1.
  EXPECT_EQ(v->Size, 1);
  EXPECT_EQ(v->Algorithm, kSoft);
  const std::string key(v->Key.view());
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));

  auto calls = fakes.calls();
  ASSERT_EQ(fakes.callLines(),
            (std::vector<std::string>{"blockdev --getsz /dev/sdb", "dmsetup create ulvo_vol_1", "targetcli"}));
  // The table uses the exact sector count, not the rounded size of the row, and the same key the
  // row holds. It arrives on standard input, which is why the dmsetup call line above shows just
  // the device name.
  EXPECT_EQ(calls[1].input, "0 3221225 crypt zorp-yumo-plain64 " + key + " 0 /dev/sdb 0\n");
  EXPECT_EQ(calls[2].input, Line(scripts::createBackstore("ulvo_vol_1")));

  // Exactly 10 GiB and below 1 GiB.
  fakes.tool("blockdev", "echo 20971520");
  ASSERT_EQ(text(create("vol2", "/dev/sdc")), "ok");
  EXPECT_EQ(mgr.getVolume("vol2")->Size, 10);
  fakes.tool("blockdev", "echo 2097151");
  ASSERT_EQ(text(create("vol3", "/dev/sdd")), "ok");
  // 2097151 sectors is one short of a GiB, so the size rounds down to 0. Such a volume is still
  // created.
  EXPECT_EQ(mgr.getVolume("vol3")->Size, 0);
}

TEST_F(Volumes, CreateTakesTheFirstFreeLUN) {
  // Rows at 1 and 3 leave a gap at 2. The new volume must fill it rather than continue after the
  // highest number with 4.
  addRow("a", 1, "/dev/a");
  addRow("c", 3, "/dev/c");
  ASSERT_EQ(text(create("vol2")), "ok");
  EXPECT_EQ(mgr.getVolume("vol2")->LUN, 2);
  // Index 1 is the dmsetup call, since blockdev runs first.
  EXPECT_EQ(fakes.calls()[1].argvText(), "dmsetup create ulvo_vol_2");
}

TEST_F(Volumes, RefusedInputAndConflictsRunNothing) {
  addRow("vol1", 1, "/dev/sdb");
  // The creates run while this array is being filled, in order, and all are refused, so each meets
  // the same single row. The last two separate the conflicts: a taken name on a new disk, then a
  // new name on a taken disk.
  const std::pair<Status, std::string> cases[] = {
      {create("", "/dev/sdc"), "参数错误,加密卷名不能为空"},
      {create("vol2", ""), "参数错误,底层设备不能为空"},
      {create("vol1", "/dev/sdc"), "参数错误,加密卷名 vol1 已存在"},
      {create("vol2", "/dev/sdb"), "参数错误,设备 /dev/sdb 已被加密卷 vol1 使用"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(text(got), want);
  EXPECT_TRUE(fakes.calls().empty());
}

// A disk is one disk however it is named, and a volume's own mapped device
// is never another volume's disk. Disk images stand in for disks here: they
// are told apart by inode, block devices by device number.
TEST_F(Volumes, DevicesAreComparedByIdentityNotSpelling) {
  const auto& d = fakes.dir();
  WriteFile(d / "disk1", "");
  ::mkdir((d / "sub").c_str(), 0755);
  // by-id leads to the same inode as disk1, and dm-7 below leads to the file that plays the mapped
  // device of LUN 7. No row exists for LUN 7, so that refusal rests on the mapped device itself
  // and not on a stored volume.
  ASSERT_EQ(::symlink((d / "disk1").c_str(), (d / "by-id").c_str()), 0);
  WriteFile(d / "sys/mapper/ulvo_vol_7", "");
  ASSERT_EQ(::symlink((d / "sys/mapper/ulvo_vol_7").c_str(), (d / "dm-7").c_str()), 0);
  addRow("vol1", 1, d / "disk1");
  // Each message repeats the path as it was passed in, not the resolved one, so the caller
  // recognises the argument.
  const std::pair<std::string, std::string> cases[] = {
      {d / "by-id", "参数错误,设备 " + d / "by-id" + " 已被加密卷 vol1 使用"},
      {d / "sub/../disk1", "参数错误,设备 " + d / "sub/../disk1" + " 已被加密卷 vol1 使用"},
      {d / "sys/mapper/ulvo_vol_7", "参数错误,设备 " + d / "sys/mapper/ulvo_vol_7" + " 是加密卷的映射设备 ulvo_vol_7"},
      {d / "dm-7", "参数错误,设备 " + d / "dm-7" + " 是加密卷的映射设备 ulvo_vol_7"},
  };
  for (const auto& [device, want] : cases) EXPECT_EQ(text(create("vol2", device)), want);
  EXPECT_TRUE(fakes.calls().empty());

  // Another disk passes, and its row keeps the path as the operator gave it.
  WriteFile(d / "disk2", "");
  ASSERT_EQ(::symlink((d / "disk2").c_str(), (d / "alias2").c_str()), 0);
  ASSERT_EQ(text(create("vol2", d / "alias2")), "ok");
  EXPECT_EQ(mgr.getVolume("vol2")->Device, d / "alias2");
}

// A block device that something holds: a file system, a device stacked on
// it, or either on one of its partitions. Nodes with made-up numbers and a
// made-up /sys and /proc/mounts show each case.
TEST_F(Volumes, DevicesInUseAreRefused) {
  const auto& d = fakes.dir();
  // Creates a block device node with major 250. Making device nodes needs privilege on Linux, so
  // an unprivileged run fails here. The ASSERT returns from the lambda only, and the test goes on
  // after it.
  auto node = [&](const std::string& name, unsigned minorNo) {
    ASSERT_EQ(::mknod((d / name).c_str(), S_IFBLK | 0600, makedev(250, minorNo)), 0) << std::strerror(errno);
  };
  // disk and disk-alias share the number 250:7 and are therefore one device under two names. disk1
  // has its own number, 250:8, and becomes a partition of disk only when a case calls partition().
  node("disk", 7);
  node("disk-alias", 7);
  node("disk1", 8);
  const std::string disk = d / "disk";
  // Writes one attribute file below the fake tree of block devices, which is keyed by major:minor,
  // and creates the directories leading to it.
  auto sys = [&](const std::string& rel, const std::string& content) {
    const std::string path = d / ("sys/dev-block/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
  };
  // Describes disk1 as a partition inside the directory of 250:7. Its dev file supplies 250:8, the
  // number under which the partition's own holders and mounts are looked up.
  auto partition = [&] {
    sys("250:7/disk1/partition", "1\n");
    sys("250:7/disk1/dev", "250:8\n");
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // Mounts are matched by device number, so an entry naming disk-alias counts for disk. The mount
  // table writes a space as the octal escape \040, and the message must show it decoded. A holder
  // is named by its dm/name where that file exists, otherwise by its directory, as with dm-4. The
  // free case has to stay last: it creates vol1, and a later create of that name would be refused
  // for the name instead.
  const std::vector<Case> cases = {
      {"mounted", [&] { WriteFile(d / "sys/mounts", "proc /proc proc rw 0 0\n" + disk + " /mnt/data xfs rw 0 0\n"); },
       "设备 " + disk + " 已挂载于 /mnt/data"},
      {"mounted through another node",
       [&] { WriteFile(d / "sys/mounts", d / "disk-alias" + " /mnt/my\\040data xfs rw 0 0\n"); },
       "设备 " + disk + " 已挂载于 /mnt/my data"},
      {"held", [&] { sys("250:7/holders/dm-3/dm/name", "vg0-lv0\n"); }, "设备 " + disk + " 正被 vg0-lv0 占用"},
      {"partition mounted",
       [&] {
         partition();
         WriteFile(d / "sys/mounts", d / "disk1" + " /boot ext4 rw 0 0\n");
       },
       "设备 " + disk + " 的分区 disk1 已挂载于 /boot"},
      {"partition held",
       [&] {
         partition();
         std::filesystem::create_directories(d / "sys/dev-block/250:8/holders/dm-4");
       },
       "设备 " + disk + " 的分区 disk1 正被 dm-4 占用"},
      {"free, with an unused partition", partition, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holders, partitions and mounts of the previous case are cleared first, or they would decide
    // the next one as well.
    std::filesystem::remove_all(d / "sys/dev-block");
    ::mkdir((d / "sys/dev-block").c_str(), 0755);
    WriteFile(d / "sys/mounts", "");
    c.arrange();
    // The table leaves out the prefix that every refusal shares, and it is added here for all
    // cases except the successful one.
    EXPECT_EQ(text(create("vol1", disk)), c.want == "ok" ? c.want : "参数错误," + c.want);
  }
}

// A number that any object of the target or device-mapper holds is never
// taken: a leftover device or backstore of an interrupted run, or a TPG LUN
// that exports something else, which a host mapped to the new volume would
// otherwise be given.
TEST_F(Volumes, NewLunSkipsEveryNumberInUse) {
  // Taken are 1 by a row, 2 by a device, 3 by a backstore, and 4 and 6 by exports in two different
  // target groups. That leaves 5 for the first create. ulvo_vol_x has no number and other_7 lacks
  // the prefix, so neither reserves anything.
  addRow("a", 1, "/dev/a");
  fakes.device("ulvo_vol_2");
  fakes.device("ulvo_vol_x");
  fakes.device("other_7");
  fakes.backstore("ulvo_vol_3");
  fakes.backstore("other", "/dev/sdz");
  fakes.tpgLun("iqn.2024-01.com.vopa:server.withoutchap", 4, "other");
  fakes.tpgLun("iqn.2024-01.com.vopa:server.chap", 6, "other");
  ASSERT_EQ(text(create("vol")), "ok");
  EXPECT_EQ(mgr.getVolume("vol")->LUN, 5);
  EXPECT_EQ(fakes.calls()[1].argvText(), "dmsetup create ulvo_vol_5");
  ASSERT_EQ(text(create("vol7", "/dev/sdc")), "ok");
  // 5 now belongs to the first volume and 6 is still exported, so the search moves on to 7, which
  // other_7 does not block.
  EXPECT_EQ(mgr.getVolume("vol7")->LUN, 7);
}

// A signal during the backstore step: the step finishes, then the run undoes
// the backstore and the device instead of recording the volume.
TEST_F(Volumes, InterruptDuringCreateUndoesWhatItMade) {
  utils::InstallInterruptHandlers();
  // The fake signals the process that started it, and only when its input creates a backstore. The
  // later delete therefore runs without a second signal. It exits with 0, so the step itself
  // counts as done and needs undoing.
  fakes.tool("targetcli", "case \"$in\" in *'create name='*) kill -INT $PPID;; esac\nexit 0");
  auto s = create("vol1");
  // The interrupt flag and the handlers belong to the whole process. They are reset before the
  // checks so that later tests in the same binary do not start out interrupted.
  utils::ClearInterruptForTest();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  EXPECT_EQ(text(s), "命令执行失败,interrupted: Interrupt");
  // The undo commands still run although the interrupt is pending: the second targetcli call
  // deletes the backstore, then the device is removed.
  EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"blockdev --getsz /dev/sdb", "dmsetup create ulvo_vol_1",
                                                         "targetcli", "targetcli", "dmsetup remove ulvo_vol_1"}));
  EXPECT_EQ(fakes.calls()[3].input, Line(scripts::deleteBackstore("ulvo_vol_1")));
  EXPECT_TRUE(mgr.listVolumes()->empty());
}

TEST_F(Volumes, UnsupportedAlgorithmsFailAtTheKeyStep) {
  for (const char* cipher : {"aes-xts-plain64", "sm4-xts-plain64"}) {
    fakes.clearCalls();
    // Both rounds can use the name vol1 because the failed create leaves no row behind.
    auto s = create("vol1", "/dev/sdb", cipher);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), std::string("命令执行失败,不支持的算法: ") + cipher);
    ASSERT_NE(s.error().Err(), nullptr);  // wrapped, not a detail text
    // The kind comes from the inner error and survives the wrapping, even though the text now
    // starts with the words for a failed command.
    EXPECT_EQ(s.error().kind(), verror::Kind::Invalid);
    // The size is read before the key is made, and the device is created after it. Nothing exists
    // yet at this point, so no undo command is expected.
    EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"blockdev --getsz /dev/sdb"}));
  }
  EXPECT_FALSE(mgr.getVolume("vol1"));
}

// A volume asked for without a cipher gets the configured algorithm's, one a
// key can be had for.
TEST_F(Volumes, WithoutACipherTheConfiguredDefaultIsUsed) {
  ASSERT_EQ(text(create("vol1", "/dev/sdb", "")), "ok");
  EXPECT_EQ(mgr.getVolume("vol1")->Algorithm, "zorp-yumo-plain64");
  // The manager was built in SetUp, yet the next create must see this change. It therefore has to
  // read this very object at create time and not a copy taken earlier, which ties cfg's lifetime
  // to the manager's.
  cfg.Algorithm.EncryptionAlgorithm = "fenu-ecb";  // the configuration the manager was given
  fakes.tool("fenu", "echo 00112233445566778899aabbccddeeff");
  fakes.clearCalls();
  ASSERT_EQ(text(create("vol2", "/dev/sdc", "")), "ok");
  EXPECT_EQ(mgr.getVolume("vol2")->Algorithm, "capi:fenu(ecb(sm4))-plain64");
  // The key is fetched after blockdev and before dmsetup, so fenu is the second call.
  EXPECT_EQ(fakes.calls()[1].argvText().find("fenu"), 0u) << fakes.calls()[1].argvText();
}

// Each refusal and failure says what kind it is, whatever its wording.
TEST_F(Volumes, ErrorsCarryTheKindOfFailure) {
  using verror::Kind;
  // The starting state for every case: vol1 is mapped to h1, vol2 and h2 are free, and both hosts
  // have empty CHAP fields.
  addRow("vol1", 1, "/dev/sdb");
  addRow("vol2", 2, "/dev/sdc");
  ASSERT_TRUE(mgr.insertHost("h1", "iqn.2024-01.test:h1", "", ""));
  ASSERT_TRUE(mgr.insertHost("h2", "iqn.2024-01.test:h2", "", ""));
  ASSERT_TRUE(mgr.insertMapping("vol1", "h1"));
  // Hides the fixture's helper of the same name, because the cases below also convert results that
  // hold volumes and hosts, not just strings.
  const auto status = [](const auto& r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  // The calls run while the array is filled, so each must fail without changing the state for the
  // next. Exists means the same request again, such as vol1 on /dev/sdb. Conflict means that a
  // name, device, IQN or mapping is already bound to something else, such as vol1 on /dev/sdx.
  const struct {
    const char* what;
    Status got;
    Kind want;
  } cases[] = {
      {"missing volume", status(mgr.getVolume("ghost")), Kind::NotFound},
      {"deleting a missing volume", status(mgr.RemoveEncryptedVolume("ghost")), Kind::NotFound},
      {"missing host", status(mgr.getHost("ghost")), Kind::NotFound},
      {"deleting a missing host", mgr.RemoveHost("ghost"), Kind::NotFound},
      {"mapping a missing volume", mgr.CreateMapping("ghost", "h1"), Kind::NotFound},
      {"deleting a missing mapping", mgr.deleteMapping("vol2"), Kind::NotFound},
      {"empty name", create("", "/dev/sdx"), Kind::Invalid},
      {"the same volume again", create("vol1", "/dev/sdb"), Kind::Exists},
      {"volume name taken on another disk", create("vol1", "/dev/sdx"), Kind::Conflict},
      {"the same host again", mgr.CreateHost("h1", "iqn.2024-01.test:h1", "", ""), Kind::Exists},
      {"host name taken with another IQN", mgr.CreateHost("h1", "iqn.2024-01.test:new", "", ""), Kind::Conflict},
      {"the same mapping again", mgr.CreateMapping("vol1", "h1"), Kind::Exists},
      {"unmapping a volume not mapped", mgr.RemoveMapping("vol2"), Kind::NotFound},
      {"unmapping a missing volume", mgr.RemoveMapping("ghost"), Kind::NotFound},
      {"removing CHAP that is not set", mgr.DeleteChap("h2"), Kind::NotFound},
      {"device of another volume", create("vol3", "/dev/sdb"), Kind::Conflict},
      {"IQN of another host", mgr.CreateHost("h3", "iqn.2024-01.test:h1", "", ""), Kind::Conflict},
      {"volume mapped to another host", mgr.CreateMapping("vol1", "h2"), Kind::Conflict},
      {"deleting a mapped volume", status(mgr.RemoveEncryptedVolume("vol1")), Kind::InUse},
      {"deleting a mapped host", mgr.RemoveHost("h1"), Kind::InUse},
      {"no key for the cipher", create("vol3", "/dev/sdx", "sm4-xts-plain64"), Kind::Invalid},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().kind(), c.want) << c.what << ": " << c.got.error().text();
  }

  fakes.failWhen("blockdev", "--getsz", "blockdev: cannot open /dev/sdx");
  auto tool = create("vol3", "/dev/sdx");
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().kind(), Kind::Tool) << tool.error().text();

  // A held target-shell lock is busy, not a failed program.
  fakes.tool("blockdev", "echo 20971520");
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The lock stays held until create has returned, so the call has to give up by itself; waiting
  // without limit would hang the test.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto busy = create("vol3", "/dev/sdx");
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::Busy) << busy.error().text();
}

// Each failing step undoes the earlier ones, newest first; no row is left.
TEST_F(Volumes, CreateUndoesEarlierStepsOnFailure) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantError;
    std::vector<std::string> wantCalls;
  };
  const std::vector<std::string> head{"blockdev --getsz /dev/sdb", "dmsetup create ulvo_vol_1"};
  // Puts the commands of a later step and its undo after the two calls that every run past the
  // size step begins with.
  auto with = [&](std::vector<std::string> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string backstoreFailure = "命令执行失败,创建 backstore 失败: exit status 1, 输出: fake failure\n";
  // A step that fails is not undone itself, only those before it: a failed device create has no
  // remove, and a failed backstore create shows one targetcli call. When the insert fails there
  // are two, create and delete. If the undo fails as well, the error still names the first
  // failure.
  std::vector<Case> cases = {
      {"size", [&] { fakes.tool("blockdev", "echo nope; exit 1"); },
       "命令执行失败,获取设备大小失败: exit status 1, 输出: nope\n", {"blockdev --getsz /dev/sdb"}},
      {"device", [&] { fakes.failWhen("dmsetup", "create", "device-mapper: reload ioctl failed"); },
       "命令执行失败,创建加密卷失败: exit status 1, 输出: device-mapper: reload ioctl failed\n", head},
      {"backstore", [&] { fakes.failWhen("targetcli", "create name="); }, backstoreFailure,
       with({"targetcli", "dmsetup remove ulvo_vol_1"})},
      {"undo failing too", [&] {
         fakes.failWhen("targetcli", "create name=");
         fakes.failWhen("dmsetup", "remove");
       },
       backstoreFailure, with({"targetcli", "dmsetup remove ulvo_vol_1"})},
      {"row", [&] {
         // The trigger makes SQLite reject the insert with this message, which fails the last step
         // after the device and backstore steps have succeeded.
         ASSERT_TRUE(database::Exec(mgr.DB(),
                                    "CREATE TRIGGER no_rows BEFORE INSERT ON tbl_volume BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
       },
       "出现未知错误,插入加密卷记录失败: disk full", with({"targetcli", "targetcli", "dmsetup remove ulvo_vol_1"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    c.arrange();
    EXPECT_EQ(text(create("vol1")), c.wantError);
    EXPECT_EQ(fakes.callLines(), c.wantCalls);
    auto calls = fakes.calls();
    if (c.name == "row") {
      EXPECT_EQ(calls[2].input, Line(scripts::createBackstore("ulvo_vol_1")));
      EXPECT_EQ(calls[3].input, Line(scripts::deleteBackstore("ulvo_vol_1")));
    }
    auto rows = mgr.listVolumes();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // Back to well-behaved tools for the next case.
    for (const char* p : {"targetcli", "dmsetup"}) fakes.tool(p, "exit 0");
    fakes.tool("blockdev", "echo 20971520");
    (void)database::Exec(mgr.DB(), "DROP TRIGGER IF EXISTS no_rows");
  }
}

// After the undo the state is read back: what is still there is named in
// the error and logged at warn level, whatever the undo steps said; what
// is gone is not, whatever they said.
TEST_F(Volumes, UndoIsJudgedByWhatIsLeft) {
  const std::string info = fakes.dir() / "sys/dm-info";
  const std::string iblock = fakes.dir() / "sys/configfs/core/iblock_0";
  // dmsetup keeps its devices in the list `dmsetup info` prints.
  const std::string makes = "[ \"$1\" = create ] && echo \"$2:0\" >> '" + info + "'\n";
  // Deletes the line that the create added, such as "ulvo_vol_1:0". The colon in the pattern keeps
  // a longer name like ulvo_vol_10 from matching.
  const std::string removes = "[ \"$1\" = remove ] && sed -i \"/^$2:/d\" '" + info + "'\n";
  // Leaves a directory with a udev_path file, which is how an existing backstore is recognised. No
  // fake removes it on delete, so it still shows up after the undo.
  const std::string backstoreMade = "case \"$in\" in *'create name=ulvo_vol_1'*) mkdir -p '" + iblock +
                                    "/ulvo_vol_1' && echo /dev/mapper/ulvo_vol_1 > '" + iblock +
                                    "/ulvo_vol_1/udev_path';; esac\n";
  // The tool's output ends in a line break; the note follows the text.
  const std::string backstoreFailure = "命令执行失败,创建 backstore 失败: exit status 1, 输出: fake failure";
  const std::string rowFailure = "出现未知错误,插入加密卷记录失败: disk full";
  struct Case {
    std::string name;
    std::string dmsetup, targetcli;  // the fakes' bodies
    bool rowFails;
    std::string wantError;
  };
  // The first two cases set the tool's answer against the real state: a remove that exits with 0
  // but leaves the device listed earns a note, and one that exits with 1 but has removed it does
  // not. Leftovers are listed in undo order, the backstore before the device.
  const std::vector<Case> cases = {
      {"remove said done, device still listed", makes + "exit 0", "echo 'fake failure'; exit 1", false,
       backstoreFailure + "；撤销未完成，仍留有: dmsetup device ulvo_vol_1"},
      {"remove said failed, device gone", makes + removes + "[ \"$1\" = remove ] && exit 1\nexit 0",
       "echo 'fake failure'; exit 1", false, backstoreFailure + "\n"},
      {"backstore and device left", makes + "exit 0", backstoreMade + "exit 0", true,
       rowFailure + "；撤销未完成，仍留有: backstore ulvo_vol_1、dmsetup device ulvo_vol_1"},
      {"all gone", makes + removes + "exit 0", "exit 0", true, rowFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(info, "");
    std::filesystem::remove_all(iblock);
    fakes.tool("dmsetup", c.dmsetup);
    fakes.tool("targetcli", c.targetcli);
    if (c.rowFails) {
      ASSERT_TRUE(database::Exec(mgr.DB(), "CREATE TRIGGER no_rows BEFORE INSERT ON tbl_volume BEGIN SELECT "
                                           "RAISE(FAIL, 'disk full'); END"));
    }
    // The log grows across the cases, so only the part written after this point is searched.
    const size_t logged = fakes.log().size();
    EXPECT_EQ(text(create("vol1")), c.wantError);
    const std::string log = fakes.log().substr(logged);
    // Finds where the note starts in the expected text. If there is none, the log must not mention
    // leftovers either; otherwise the same note must appear there.
    const auto note = c.wantError.find("撤销");
    if (note == std::string::npos) {
      EXPECT_EQ(log.find("撤销未完成"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("level=warning"), std::string::npos) << log;
      EXPECT_NE(log.find(c.wantError.substr(note)), std::string::npos) << log;
    }
    (void)database::Exec(mgr.DB(), "DROP TRIGGER IF EXISTS no_rows");
  }
}

TEST_F(Volumes, BusyTargetShellDuringCreateRemovesTheDevice) {
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a separate open file: conflicts like another process
  auto s = create("vol1");
  ::close(fd);
  // The text after the last colon is empty because targetcli was never started. The call list
  // shows the same: the device is made and removed with no targetcli line between.
  EXPECT_EQ(text(s), "命令执行失败,创建 backstore 失败: 命令执行失败,targetcli 正在被占用,请稍后重试, 输出: ");
  EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"blockdev --getsz /dev/sdb", "dmsetup create ulvo_vol_1",
                                                         "dmsetup remove ulvo_vol_1"}));
}

// The data key shows up only where it must: dmsetup's standard input and the row.
TEST_F(Volumes, KeyNeverLeavesItsTwoPlaces) {
  ASSERT_EQ(text(create("vol1")), "ok");
  std::vector<std::string> keys{std::string(mgr.getVolume("vol1", Keys::Read)->Key.view())};

  // A dmsetup that echoes the table it was given, then fails.
  fakes.tool("dmsetup", "case \"$1\" in create) printf 'bad table: %s\\n' \"$in\"; exit 1;; esac");
  auto failed = create("vol2", "/dev/sdc");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("bad table: 0 20971520 crypt zorp-yumo-plain64 **** 0 /dev/sdc 0"),
            std::string::npos)
      << failed.error().text();
  // The failed volume has no row to read its key from, so it is cut out of the recorded input:
  // skip the fixed start of the table and take 32 digits. The last call is the failed create,
  // since a device that was not made is not removed.
  keys.push_back(fakes.calls().back().input.substr(std::string("0 20971520 crypt zorp-yumo-plain64 ").size(), 32));
  ASSERT_TRUE(std::regex_match(keys.back(), std::regex("[0-9a-f]{32}")));

  const std::string log = fakes.log();
  // Shows that the command was logged at all. Without this, an empty log would pass the key search
  // below.
  EXPECT_NE(log.find("exec cmd: dmsetup, [create ulvo_vol_1]"), std::string::npos) << log;
  for (const auto& key : keys) {
    EXPECT_EQ(failed.error().text().find(key), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);
    for (const auto& c : fakes.calls())
      EXPECT_EQ(c.argvText().find(key), std::string::npos) << c.argvText();
  }
}

TEST_F(Volumes, RemoveTakesDownBackstoreThenDeviceThenRow) {
  addRow("vol3", 3, "/dev/sdb");
  // The delete looks at what exists before it acts, so the backstore and the device have to be
  // planted for their commands to run.
  fakes.backstore("ulvo_vol_3");
  fakes.device("ulvo_vol_3");
  auto kept = mgr.RemoveEncryptedVolume("vol3");
  ASSERT_TRUE(kept) << kept.error().text();
  auto calls = fakes.calls();
  // The device's table is kept before it goes; the fake shows none, so the
  // row's own table, key included, is what the file holds.
  EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"targetcli", "dmsetup table --showkeys ulvo_vol_3",
                                                         "dmsetup remove ulvo_vol_3"}));
  std::ifstream in(*kept);
  std::stringstream file;
  file << in.rdbuf();
  // The length is rebuilt from the row's size: 1 GiB gives 2097152 sectors. The key 00ff is the
  // one addRow stored.
  EXPECT_EQ(file.str(), "0 2097152 crypt " + kSoft + " 00ff 0 /dev/sdb 0\n");
  EXPECT_EQ(calls[0].input, Line(scripts::deleteBackstore("ulvo_vol_3")));
  EXPECT_EQ(mgr.getVolume("vol3").error().text(), "参数错误,加密卷 vol3 不存在");
}

TEST_F(Volumes, RemoveRefusalsAndFailures) {
  addRow("vol1", 1, "/dev/sdb");
  // The mapping row alone blocks the delete; no host named host1 was added.
  ASSERT_TRUE(mgr.insertMapping("vol1", "host1"));
  EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume("vol1"))), "参数错误,删除加密卷前需要先删除映射关系");
  EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume(""))), "参数错误,加密卷名不能为空");
  EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume("ghost"))), "参数错误,加密卷 ghost 不存在");
  EXPECT_TRUE(fakes.calls().empty());  // refused before any command
  ASSERT_TRUE(mgr.deleteMapping("vol1"));
  fakes.backstore("ulvo_vol_1");
  fakes.device("ulvo_vol_1");

  fakes.failWhen("targetcli", "delete ulvo_vol_1", "No storage object named ulvo_vol_1.");
  EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume("vol1"))),
            "命令执行失败,删除 backstore 失败: exit status 1, 输出: No storage object named ulvo_vol_1.\n");
  // A failed backstore delete stops the run there, so the device beneath it is neither read nor
  // removed.
  EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"targetcli"}));

  fakes.tool("targetcli", "exit 0");
  fakes.failWhen("dmsetup", "remove", "Device ulvo_vol_1 not found");
  fakes.clearCalls();
  EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume("vol1"))),
            "命令执行失败,删除加密卷失败: exit status 1, 输出: Device ulvo_vol_1 not found\n");
  // The fake backstore stays listed although targetcli reported success, so the second attempt
  // asks for its deletion again. The table is read before the remove that then fails.
  EXPECT_EQ(fakes.callLines(), (std::vector<std::string>{"targetcli", "dmsetup table --showkeys ulvo_vol_1",
                                                         "dmsetup remove ulvo_vol_1"}));
  EXPECT_TRUE(mgr.getVolume("vol1"));  // the row stays for a later retry
}

// A delete stopped part-way is finished by running it again: what is gone
// already is not asked for again, whatever a tool would answer.
TEST_F(Volumes, RemoveSkipsWhatIsGoneAlready) {
  struct Case {
    const char* name;
    bool backstore, device;
    std::vector<std::string> calls;
  };
  // The table is read only when the device still exists. With nothing left no command runs, and
  // only the row is deleted.
  const Case cases[] = {
      {"device left", false, true, {"dmsetup table --showkeys ulvo_vol_1", "dmsetup remove ulvo_vol_1"}},
      {"backstore left", true, false, {"targetcli"}},
      {"nothing left", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fakes.dir() / "sys/configfs/core/iblock_0");
    WriteFile(fakes.dir() / "sys/dm-info", "");
    // The row can be added afresh in each round because the delete of the previous one took it
    // away.
    addRow("vol1", 1, "/dev/sdb");
    if (c.backstore) fakes.backstore("ulvo_vol_1");
    if (c.device) fakes.device("ulvo_vol_1");
    // Answers that would stop the delete if it asked.
    fakes.failWhen("targetcli", "delete ulvo_vol_1", "No storage object named ulvo_vol_1.");
    fakes.tool("dmsetup", c.device ? "exit 0" : "echo 'Device ulvo_vol_1 not found'; exit 1");
    // Replaces the failing targetcli set just above, as a backstore that is still there must be
    // deletable.
    if (c.backstore) fakes.tool("targetcli", "exit 0");
    fakes.clearCalls();
    EXPECT_EQ(text(status(mgr.RemoveEncryptedVolume("vol1"))), "ok");
    EXPECT_EQ(fakes.callLines(), c.calls);
    EXPECT_FALSE(mgr.getVolume("vol1"));
  }
}

}  // namespace
