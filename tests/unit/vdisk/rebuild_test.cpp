// The rebuild against fake outside programs: what it sends, in which order,
// what it prints, what stops it and what fails one item.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>

#include "database/manager.h"
#include "fake_tools.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::vdisk::testing::FakeTools;

namespace {

const std::string P = "iqn.2024-01.com.example:plain-target";
const std::string C = "iqn.2024-01.com.example:chap-target";
const std::string IQN_C = "iqn.1994-05.com.example:chap1";
const std::string IQN_P = "iqn.1994-05.com.example:plain1";
const std::string KEY1 = "00112233445566778899aabbccddeeff";
const std::string KEY2 = "ffeeddccbbaa99887766554433221100";
const std::string CHAP_PW = "chapsecret123";

// One call as a line: targetcli by its script, the others by argv and input.
std::string tcli(const Script& s) { return "targetcli: " + s.cd + " | " + s.command; }

std::vector<std::string> callLines(const FakeTools& f) {
  std::vector<std::string> out;
  for (const auto& c : f.calls()) {
    std::string in = c.input;
    while (!in.empty() && in.back() == '\n') in.pop_back();
    if (c.prog == "targetcli") {
      for (size_t p; (p = in.find('\n')) != std::string::npos;) in.replace(p, 1, " | ");
      out.push_back("targetcli: " + in);
    } else {
      out.push_back(c.argvText() + (in.empty() ? "" : " <<< " + in));
    }
  }
  return out;
}

// A fake target shell answering by the text of the script: each rule is a
// shell `case` pattern (quoted) and what to do when it matches.
std::string shell(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::string body = "case \"$in\" in\n";
  for (const auto& [pattern, action] : rules) body += "  " + pattern + ") " + action + ";;\n";
  return body + "esac\nexit 0";
}
// Fails the scripts whose command line starts with `command`.
std::pair<std::string, std::string> failCmd(const std::string& command, const std::string& msg) {
  return {"*'\n" + command + "'*", "echo '" + msg + "' >&2; exit 1"};
}

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeConfig();
    auto m = NewVdiskManagerAt(fakes.dbPath());
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
  }

  // Named targets: the process-wide record keeps what earlier loads read.
  void writeConfig() {
    vopa::testing::WriteFile(fakes.dir() / "vopa.toml", "[database]\ndbPath = \"" + fakes.dbPath() +
                                                             "\"\n[iscsi]\ntargetName = \"" + P +
                                                             "\"\nchapTargetName = \"" + C + "\"\n");
  }

  // A "physical device": any existing path will do for the rebuild.
  std::string disk(const std::string& name) {
    std::string path = fakes.dir() / name;
    vopa::testing::WriteFile(path, "");
    return path;
  }
  void volume(const std::string& name, int64_t lun, const std::string& dev, const std::string& key,
              const std::string& alg = "zorp-yumo-plain64") {
    ASSERT_TRUE(mgr.insertVolume({name, lun, dev, key, 10, alg}));
  }
  void host(const std::string& name, const std::string& iqn, const std::string& user = "",
            const std::string& pw = "") {
    ASSERT_TRUE(mgr.insertHost(name, iqn, user, pw));
  }
  void mapping(const std::string& vol, const std::string& h) { ASSERT_TRUE(mgr.insertMapping(vol, h)); }

  // Runs `fn(out)` with a memory stream and returns what it printed.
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

  // Runs one item step with the fakes as set and checks its error ("" for
  // success), its printed lines and the outside calls it made; returns the
  // printed lines.
  template <class F>
  std::string expectStep(F step, const std::string& error, const std::string& out,
                         const std::vector<std::string>& calls) {
    Status st;
    std::string printed = capture([&](std::FILE* f) { st = step(f); });
    if (error.empty())
      EXPECT_TRUE(st) << st.error().text();
    else
      EXPECT_EQ(st ? "" : st.error().text(), error);
    EXPECT_EQ(printed, out);
    EXPECT_EQ(callLines(fakes), calls);
    return printed;
  }

  FakeTools fakes;
  vdiskManager mgr;
};

const std::string kTargetsCreated = "    已创建 target: " + P + "\n    已创建 target: " + C + "\n";
const std::string kTargetScripts[] = {tcli(scripts::createTarget(P)), tcli(scripts::createTarget(C)),
                                      tcli(scripts::enableAuthentication(C))};

TEST_F(RebuildTest, EmptyDatabaseCreatesOrFindsBothTargets) {
  struct Case {
    const char* name;
    std::string targetcli;
    std::string heading;
  } cases[] = {
      {"new", "exit 0", kTargetsCreated},
      // Found targets: skip then created line; for the CHAP target the created
      // line comes after the authentication step.
      {"present", shell({failCmd("create iqn", "This Target already exists in configFS")}),
       "    target " + P + " 已存在，跳过创建\n    已创建 target: " + P + "\n    target " + C +
           " 已存在，跳过创建\n    已创建 target: " + C + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    fakes.tool("targetcli", c.targetcli);
    Result<RebuildResult> res;
    std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(out, c.heading + "开始重建加密卷，共 0 个...\n\n开始重建主机，共 0 个...\n\n开始重建映射，共 0 个...\n");
    EXPECT_EQ(callLines(fakes), std::vector<std::string>(std::begin(kTargetScripts), std::end(kTargetScripts)));
    const RebuildResult& r = *res;
    EXPECT_EQ(std::vector<int>({r.VolumesSuccess, r.VolumesFailed, r.HostsSuccess, r.HostsFailed, r.MappingsSuccess,
                                r.MappingsFailed}),
              std::vector<int>(6, 0));
    EXPECT_TRUE(r.Errors.empty());
  }
}

TEST_F(RebuildTest, RebuildsEveryObjectFromTheRows) {
  const std::string d1 = disk("sdb"), d2 = disk("sdc");
  volume("vol-a", 1, d1, KEY1);
  volume("vol-b", 2, d2, KEY2, "capi:fenu(cbc(sm4))-plain64");
  host("h-chap", IQN_C, "chapuser", CHAP_PW);
  host("h-plain", IQN_P);
  mapping("vol-a", "h-chap");
  mapping("vol-b", "h-plain");
  // The disks grew since creation (rows say 10 GiB): the device spans 20 GiB now.
  fakes.tool("blockdev", "echo 41943040");

  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_TRUE(res) << res.error().text();

  EXPECT_EQ(out, kTargetsCreated +
                     "开始重建加密卷，共 2 个...\n"
                     "    已创建 dmsetup 设备: ulvo_vol_1\n"
                     "    已创建 backstore: ulvo_vol_1\n"
                     "  [成功] vol-a (LUN=1)\n"
                     "    已创建 dmsetup 设备: ulvo_vol_2\n"
                     "    已创建 backstore: ulvo_vol_2\n"
                     "  [成功] vol-b (LUN=2)\n"
                     "\n开始重建主机，共 2 个...\n"
                     "    已创建 ACL: " + IQN_C + "\n"
                     "    已设置 CHAP 认证: chapuser\n"
                     "  [成功] h-chap (IQN=" + IQN_C + ")\n"
                     "    已创建 ACL: " + IQN_P + "\n"
                     "  [成功] h-plain (IQN=" + IQN_P + ")\n"
                     "\n开始重建映射，共 2 个...\n"
                     "    已创建 mapped_lun: 1\n"
                     "  [成功] vol-a -> h-chap\n"
                     "    已创建 mapped_lun: 2\n"
                     "  [成功] vol-b -> h-plain\n");

  std::vector<std::string> want(std::begin(kTargetScripts), std::end(kTargetScripts));
  for (auto [lun, dev, key, alg] : {std::tuple{1, d1, KEY1, "zorp-yumo-plain64"},
                                    std::tuple{2, d2, KEY2, "capi:fenu(cbc(sm4))-plain64"}}) {
    const std::string dm = DMName(lun);
    want.push_back("blockdev --getsz " + dev);
    // The table, key included, travels on standard input only.
    want.push_back("dmsetup create " + dm + " <<< 0 41943040 crypt " + alg + " " + key + " 0 " + dev + " 0");
    want.push_back(tcli(scripts::createBackstore(dm)));
  }
  want.push_back(tcli(scripts::createAcl(C, IQN_C)));
  want.push_back(tcli(scripts::setChap(C, IQN_C, "chapuser", CHAP_PW)));
  want.push_back(tcli(scripts::listAcl(C, IQN_C)));
  want.push_back(tcli(scripts::createAcl(P, IQN_P)));
  want.push_back(tcli(scripts::listAcl(P, IQN_P)));
  for (auto [target, lun, iqn] : {std::tuple{C, 1, IQN_C}, std::tuple{P, 2, IQN_P}}) {
    want.push_back(tcli(scripts::createTpgLun(target, DMName(lun), lun)));
    // The LUN clean-up looks into every host's ACL on that target.
    want.push_back(tcli(scripts::listAcl(target, IQN_C)));
    want.push_back(tcli(scripts::listAcl(target, IQN_P)));
    want.push_back(tcli(scripts::createMappedLun(target, iqn, lun)));
  }
  EXPECT_EQ(callLines(fakes), want);

  EXPECT_EQ(res->VolumesSuccess, 2);
  EXPECT_EQ(res->HostsSuccess, 2);
  EXPECT_EQ(res->MappingsSuccess, 2);
  EXPECT_EQ(res->VolumesFailed + res->HostsFailed + res->MappingsFailed, 0);

  for (const auto& c : fakes.calls())
    for (const auto& a : c.args) {
      EXPECT_EQ(a.find(KEY1), std::string::npos) << c.argvText();
      EXPECT_EQ(a.find(KEY2), std::string::npos) << c.argvText();
    }
  const std::string log = fakes.log();
  for (const std::string& secret : {KEY1, KEY2, CHAP_PW}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A second run on an intact configuration: everything is found, nothing is
// deleted but the mapped LUNs the hosts phase clears, which the mappings
// phase makes again.
TEST_F(RebuildTest, IntactConfigurationIsFoundNotBroken) {
  volume("vol-a", 1, disk("sdb"), KEY1);
  host("h-chap", IQN_C, "chapuser", CHAP_PW);
  mapping("vol-a", "h-chap");
  fakes.tool("targetcli",
             shell({{"*'\nls'*", "printf 'o- " + IQN_C +
                                     " ..... [1-way auth, Mapped LUNs: 1]\\n  o- mapped_lun1 ... [lun1 "
                                     "block/ulvo_vol_1 (rw)]\\n'"},
                    {"*'\ncreate name='*", "echo 'Storage object block/ulvo_vol_1 exists' >&2; exit 1"},
                    {"*'\ncreate mapped_lun'*", "echo 'This MappedLUN already exists in configFS' >&2; exit 1"},
                    {"*'\ncreate /backstores'*", "echo 'This LUN already exists in configFS' >&2; exit 1"},
                    {"*'\ncreate '*", "echo 'This Target already exists in configFS' >&2; exit 1"}}));

  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(out, "    target " + P + " 已存在，跳过创建\n    已创建 target: " + P + "\n    target " + C +
                     " 已存在，跳过创建\n    已创建 target: " + C +
                     "\n"
                     "开始重建加密卷，共 1 个...\n"
                     "    已创建 dmsetup 设备: ulvo_vol_1\n"
                     "    backstore ulvo_vol_1 已存在，跳过创建\n"
                     "  [成功] vol-a (LUN=1)\n"
                     "\n开始重建主机，共 1 个...\n"
                     "    ACL " + IQN_C + " 已存在，跳过创建\n"
                     "    已设置 CHAP 认证: chapuser\n"
                     "  [成功] h-chap (IQN=" + IQN_C + ")\n"
                     "\n开始重建映射，共 1 个...\n"
                     "    LUN 1 已存在，跳过创建\n"
                     "    映射 mapped_lun=1 已存在，跳过创建\n"
                     "  [成功] vol-a -> h-chap\n");
  EXPECT_EQ(res->VolumesSuccess + res->HostsSuccess + res->MappingsSuccess, 3);
  EXPECT_TRUE(res->Errors.empty());

  std::vector<std::string> deletes;
  for (const auto& l : callLines(fakes))
    if (l.find(" | delete") != std::string::npos) deletes.push_back(l);
  EXPECT_EQ(deletes, std::vector<std::string>{tcli(scripts::deleteMappedLun(C, IQN_C, 1))});
}

TEST_F(RebuildTest, WhatStopsTheWholeRebuild) {
  volume("vol-a", 1, disk("sdb"), KEY1);
  host("h-plain", IQN_P);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the stopping error's text
    std::vector<std::string> calls;
  } cases[] = {
      {"plain target", [&] { fakes.tool("targetcli", shell({failCmd("create iqn", "No such path /iscsi")})); },
       "命令执行失败,创建 target 失败: exit status 1, 输出: No such path /iscsi\n", {kTargetScripts[0]}},
      {"CHAP target",
       [&] { fakes.tool("targetcli", shell({failCmd("create " + C, "WWN not valid as: iqn, naa, eui")})); },
       "命令执行失败,创建 target 失败: exit status 1, 输出: WWN not valid as: iqn, naa, eui\n",
       {kTargetScripts[0], kTargetScripts[1]}},
      {"authentication", [&] { fakes.tool("targetcli", shell({failCmd("set attribute", "Unknown parameter")})); },
       "命令执行失败,设置 target 认证失败: exit status 1, 输出: Unknown parameter\n",
       {kTargetScripts[0], kTargetScripts[1], kTargetScripts[2]}},
      {"configuration",
       [&] { vopa::testing::WriteFile(fakes.dir() / "vopa.toml", "[iscsi\ntargetName = 1\n"); },
       "参数错误,读取配置文件失败: ", {}},
      {"host list",
       [&] { ASSERT_TRUE(database::Exec(mgr.DB(), "DROP TABLE tbl_host")); },
       "no such table: tbl_host", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    writeConfig();
    fakes.tool("targetcli", "exit 0");
    c.arrange();
    Result<RebuildResult> res;
    std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find(c.error), std::string::npos) << res.error().text();
    EXPECT_EQ(callLines(fakes), c.calls);
    EXPECT_EQ(out.find("开始重建"), std::string::npos) << out;
  }
}

TEST_F(RebuildTest, BusyLockAtTheFirstTargetStepStops) {
  volume("vol-a", 1, disk("sdb"), KEY1);
  // Another admin process at work: flock conflicts between open files even
  // inside one process.
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto res = mgr.Rebuild(nullptr);
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "命令执行失败,创建 target 失败: 命令执行失败,targetcli 正在被占用,请稍后重试, 输出: ");
  EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(RebuildTest, VolumeStep) {
  const std::string dev = disk("sdb");
  const std::string missing = fakes.dir() / "gone";
  const std::string dm = "ulvo_vol_4";
  const std::string size = "blockdev --getsz " + dev;
  const std::string create = "dmsetup create " + dm + " <<< 0 2097152 crypt zorp-yumo-plain64 " + KEY1 + " 0 " + dev + " 0";
  const std::string backstore = tcli(scripts::createBackstore(dm));
  struct Case {
    const char* name;
    std::string device;
    std::string blockdev, dmsetup, targetcli;
    std::string error;  // empty: success
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      // Sized as the device is now (1 GiB), not as the row says (10 GiB).
      {"created", dev, "echo 2097152", "exit 0", "exit 0", "",
       "    已创建 dmsetup 设备: ulvo_vol_4\n    已创建 backstore: ulvo_vol_4\n", {size, create, backstore}},
      {"device missing", missing, "exit 0", "exit 0", "exit 0", "参数错误,设备 " + missing + " 不存在", "", {}},
      {"size unreadable", dev, "echo 'no medium'; exit 1", "exit 0", "exit 0",
       "命令执行失败,获取设备大小失败: exit status 1, 输出: no medium\n", "", {size}},
      // dmsetup may quote the table: the key is masked in what we report.
      {"dmsetup fails", dev, "echo 2097152", "echo \"bad table: $in\"; exit 1", "exit 0",
       "命令执行失败,创建 dmsetup 设备失败: exit status 1, 输出: bad table: 0 2097152 crypt zorp-yumo-plain64 **** 0 " +
           dev + " 0\n",
       "", {size, create}},
      {"backstore found", dev, "echo 2097152", "exit 0",
       "echo 'Storage object block/ulvo_vol_4 exists' >&2; exit 1", "",
       "    已创建 dmsetup 设备: ulvo_vol_4\n    backstore ulvo_vol_4 已存在，跳过创建\n", {size, create, backstore}},
      // The new device stays: nothing removes it.
      {"backstore fails", dev, "echo 2097152", "exit 0",
       "echo 'Device /dev/mapper/ulvo_vol_4 is not a TYPE_DISK block device' >&2; exit 1",
       "命令执行失败,创建 backstore 失败: exit status 1, 输出: Device /dev/mapper/ulvo_vol_4 is not a TYPE_DISK block "
       "device\n",
       "    已创建 dmsetup 设备: ulvo_vol_4\n", {size, create, backstore}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    fakes.tool("blockdev", c.blockdev);
    fakes.tool("dmsetup", c.dmsetup);
    fakes.tool("targetcli", c.targetcli);
    std::string out = expectStep([&](std::FILE* f) { return mgr.rebuildVolume({"v", 4, c.device, KEY1, 1, "zorp-yumo-plain64"}, f); }, c.error, c.out, c.calls);
    EXPECT_EQ(out.find(KEY1), std::string::npos);
  }
}

TEST_F(RebuildTest, HostStep) {
  const std::string aclC = tcli(scripts::createAcl(C, IQN_C));
  const std::string chap = tcli(scripts::setChap(C, IQN_C, "chapuser", CHAP_PW));
  struct Case {
    const char* name;
    Host host;
    std::string targetcli;
    std::string error;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {"plain", {"h", IQN_P, "", ""}, "exit 0", "", "    已创建 ACL: " + IQN_P + "\n",
       {tcli(scripts::createAcl(P, IQN_P)), tcli(scripts::listAcl(P, IQN_P))}},
      {"chap", {"h", IQN_C, "chapuser", CHAP_PW}, "exit 0", "",
       "    已创建 ACL: " + IQN_C + "\n    已设置 CHAP 认证: chapuser\n", {aclC, chap, tcli(scripts::listAcl(C, IQN_C))}},
      // A user name without password: CHAP target, no credentials.
      {"user only", {"h", IQN_C, "chapuser", ""}, "exit 0", "", "    已创建 ACL: " + IQN_C + "\n",
       {aclC, tcli(scripts::listAcl(C, IQN_C))}},
      // Found ACL; its listed mapped LUNs are all cleared.
      {"found",
       {"h", IQN_P, "", ""},
       shell({{"*'\nls'*", "printf '  o- mapped_lun2 .. [lun2 block/ulvo_vol_2 (rw)]\\n  o- mapped_lun10 .. [lun10 "
                           "block/ulvo_vol_10 (rw)]\\n'"},
              failCmd("create", "This NodeACL already exists in configFS")}),
       "", "    ACL " + IQN_P + " 已存在，跳过创建\n",
       {tcli(scripts::createAcl(P, IQN_P)), tcli(scripts::listAcl(P, IQN_P)),
        tcli(scripts::deleteMappedLun(P, IQN_P, 2)), tcli(scripts::deleteMappedLun(P, IQN_P, 10))}},
      {"acl fails", {"h", IQN_P, "", ""}, shell({failCmd("create", "WWN not valid as: iqn, naa, eui")}),
       "命令执行失败,创建 ACL 失败: exit status 1, 输出: WWN not valid as: iqn, naa, eui\n", "",
       {tcli(scripts::createAcl(P, IQN_P))}},
      // The shell echoes parameter values: the password is masked.
      {"chap fails", {"h", IQN_C, "chapuser", CHAP_PW},
       shell({{"*'\nset auth'*", "echo \"Parameter password is now '" + CHAP_PW + "'.\"; echo 'denied' >&2; exit 1"}}),
       "命令执行失败,设置 CHAP 认证失败: exit status 1, 输出: Parameter password is now '****'.\ndenied\n",
       "    已创建 ACL: " + IQN_C + "\n", {aclC, chap}},
      // A failed clean-up takes the ACL away again.
      {"clean-up fails", {"h", IQN_P, "", ""}, shell({failCmd("ls", "No such path")}),
       "命令执行失败,获取主机自动映射失败: exit status 1, 输出: No such path\n", "    已创建 ACL: " + IQN_P + "\n",
       {tcli(scripts::createAcl(P, IQN_P)), tcli(scripts::listAcl(P, IQN_P)), tcli(scripts::deleteAcl(P, IQN_P))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    fakes.tool("targetcli", c.targetcli);
    expectStep([&](std::FILE* f) { return mgr.rebuildHost(c.host, f); }, c.error, c.out, c.calls);
  }
}

TEST_F(RebuildTest, MappingStep) {
  volume("vol-a", 3, disk("sdb"), KEY1);
  host("h-chap", IQN_C, "chapuser", CHAP_PW);
  host("h-plain", IQN_P);
  const std::string lun = tcli(scripts::createTpgLun(C, "ulvo_vol_3", 3));
  const std::string mlun = tcli(scripts::createMappedLun(C, IQN_C, 3));
  const std::string lsC = tcli(scripts::listAcl(C, IQN_C)), lsP = tcli(scripts::listAcl(C, IQN_P));
  struct Case {
    const char* name;
    std::string targetcli;
    std::string error;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {"created", "exit 0", "", "    已创建 mapped_lun: 3\n", {lun, lsC, lsP, mlun}},
      // An existing TPG LUN is kept: no clean-up, no backstore deletion.
      {"LUN found", shell({failCmd("create /backstores", "This LUN already exists in configFS")}), "",
       "    LUN 3 已存在，跳过创建\n    已创建 mapped_lun: 3\n", {lun, mlun}},
      {"LUN of the backstore found",
       shell({failCmd("create /backstores", "lun for storage object block/ulvo_vol_3 already exists")}), "",
       "    LUN 3 已存在，跳过创建\n    已创建 mapped_lun: 3\n", {lun, mlun}},
      // Any other LUN failure deletes the volume's backstore.
      {"LUN fails", shell({failCmd("create /backstores", "No storage object named ulvo_vol_3.")}),
       "命令执行失败,创建 LUN 失败: exit status 1, 输出: No storage object named ulvo_vol_3.\n", "",
       {lun, tcli(scripts::deleteBackstore("ulvo_vol_3"))}},
      // The automatic mapped LUN in the other host's ACL cannot be removed:
      // the new TPG LUN goes again.
      {"LUN clean-up fails",
       shell({{"*'\nls'*", "echo '  o- mapped_lun3 .. [lun3 block/ulvo_vol_3 (rw)]'"},
              failCmd("delete mapped_lun", "No such MappedLUN")}),
       "命令执行失败,删除自动映射失败: host=h-chap iqn=" + IQN_C + " lun=3 err=exit status 1 输出=No such MappedLUN\n",
       "", {lun, lsC, tcli(scripts::deleteMappedLun(C, IQN_C, 3)), tcli(scripts::deleteTpgLun(C, 3))}},
      {"mapped LUN found", shell({failCmd("create mapped_lun", "This MappedLUN already exists in configFS")}), "",
       "    映射 mapped_lun=3 已存在，跳过创建\n", {lun, lsC, lsP, mlun}},
      // The TPG LUN stays when the mapped LUN fails.
      {"mapped LUN fails", shell({failCmd("create mapped_lun", "LUN 3 does not exist in this TPG")}),
       "命令执行失败,创建 mapped_lun 失败: exit status 1, 输出: LUN 3 does not exist in this TPG\n", "",
       {lun, lsC, lsP, mlun}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.clearCalls();
    fakes.tool("targetcli", c.targetcli);
    expectStep([&](std::FILE* f) { return mgr.rebuildMapping({"vol-a", "h-chap"}, f); }, c.error, c.out, c.calls);
  }
}

TEST_F(RebuildTest, MappingNamingMissingRowsFailsBeforeAnyScript) {
  volume("vol-a", 1, disk("sdb"), KEY1);
  host("h-plain", IQN_P);
  const std::pair<HostVolumeMapping, std::string> cases[] = {
      {{"ghost", "h-plain"}, "参数错误,加密卷 ghost 不存在"},
      {{"vol-a", "ghost"}, "参数错误,主机 ghost 不存在"},
      {{"ghost", "ghost"}, "参数错误,加密卷 ghost 不存在"},
  };
  for (const auto& [m, want] : cases) {
    fakes.clearCalls();
    auto st = mgr.rebuildMapping(m, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_TRUE(fakes.calls().empty());
  }
}

TEST_F(RebuildTest, ItemFailuresAreCountedInPhaseOrderAndTheRestGoesOn) {
  const std::string missing = fakes.dir() / "gone";
  // Names chosen so that list order alone would not give the phase order.
  volume("z-vol-missing", 1, missing, KEY1);
  volume("a-vol-ok", 2, disk("sdb"), KEY2);
  host("a-host-bad", "iqn.bad_name");
  host("b-host-ok", IQN_P);
  mapping("a-vol-ok", "b-host-ok");
  mapping("z-vol-missing", "nobody");
  fakes.tool("targetcli", shell({failCmd("create iqn.bad_name", "WWN not valid as: iqn, naa, eui")}));

  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Errors,
            (std::vector<std::string>{
                "重建加密卷 z-vol-missing 失败: 参数错误,设备 " + missing + " 不存在",
                "重建主机 a-host-bad 失败: 命令执行失败,创建 ACL 失败: exit status 1, 输出: WWN not valid as: iqn, naa, eui\n",
                "重建映射 z-vol-missing -> nobody 失败: 参数错误,主机 nobody 不存在",
            }));
  EXPECT_EQ(std::vector<int>({res->VolumesSuccess, res->VolumesFailed, res->HostsSuccess, res->HostsFailed,
                              res->MappingsSuccess, res->MappingsFailed}),
            std::vector<int>({1, 1, 1, 1, 1, 1}));
  EXPECT_NE(out.find("  [成功] a-vol-ok (LUN=2)\n  [失败] z-vol-missing: 参数错误,设备 " + missing + " 不存在\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  [失败] a-host-bad: 命令执行失败,创建 ACL 失败"), std::string::npos) << out;
  EXPECT_NE(out.find("  [成功] a-vol-ok -> b-host-ok\n  [失败] z-vol-missing -> nobody: 参数错误,主机 nobody 不存在\n"),
            std::string::npos)
      << out;
  // The missing device never reached blockdev or dmsetup.
  for (const auto& l : callLines(fakes)) EXPECT_EQ(l.find(missing), std::string::npos) << l;
}

// Each progress line is out before the next outside program starts, even
// when the stream is fully buffered (a file or a pipe).
TEST_F(RebuildTest, ProgressLinesLeaveBeforeTheNextStep) {
  volume("vol-a", 1, disk("sdb"), KEY1);
  const std::string outPath = fakes.dir() / "progress.txt";
  const std::string seen = fakes.dir() / "seen.txt";
  fakes.tool("dmsetup", "cat '" + outPath + "' > '" + seen + "'");
  std::FILE* f = std::fopen(outPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  auto res = mgr.Rebuild(f);
  std::fclose(f);
  ASSERT_TRUE(res);
  EXPECT_EQ(vopa::testing::ReadFile(seen), kTargetsCreated + "开始重建加密卷，共 1 个...\n");
}

}  // namespace
