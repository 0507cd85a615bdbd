// Mapping lifecycle against a fake targetcli: TPG LUN and mapped LUN scripts
// on the host's target, leftovers of interrupted runs, the rebuild's clean-up
// of automatic mapped LUNs across hosts, and what each failing step sends
// and keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostmap_fixture.h"

namespace vopa::hostmap_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kPlainIqn = "iqn.2024-01.com.example:plain1";
const std::string kChapIqn = "iqn.2024-01.com.example:chap1";

class MappingLifecycle : public TargetFixture {
 public:
  void SetUp() override {
    TargetFixture::SetUp();
    ASSERT_TRUE(mgr.insertVolume({"vol1", 1, "/dev/sdb", "k1", 1, "zorp-yumo-plain64"}));
    ASSERT_TRUE(mgr.insertVolume({"vol5", 5, "/dev/sdc", "k5", 1, "zorp-yumo-plain64"}));
    ASSERT_TRUE(mgr.insertHost("p1", kPlainIqn, "", ""));
    ASSERT_TRUE(mgr.insertHost("c1", kChapIqn, "chapuser1", "Secret123456"));
  }
  bool mapped(const std::string& volume) {
    auto m = mgr.getMappingByVolume(volume);
    return m && m->has_value();
  }
};

// The TPG LUN step decides from the state: made when missing, used when it
// exports the volume's backstore, refused when it exports anything else.
// Neither a failure nor a refusal deletes anything.
TEST_F(MappingLifecycle, CreateLunDecidesFromWhatTheTargetHolds) {
  struct Case {
    std::string name, exported;  // "": no TPG LUN 1
    bool fails;
    std::string want;            // "made", "used" or the error
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, "made", {createLun(kPlain, 1)}},
      {"missing, fails", "", true, "命令执行失败,创建 LUN 失败: exit status 1, 输出: Could not create LUN\n",
       {createLun(kPlain, 1)}},
      {"the volume's", "ulvo_vol_1", true, "used", {}},
      {"foreign", "other", true,
       "命令执行失败,创建 LUN 失败: target " + std::string(kPlain) + " 的 LUN 1 已导出 other，不是 ulvo_vol_1，未作改动",
       {}},
      {"another volume's", "ulvo_vol_5", false,
       "命令执行失败,创建 LUN 失败: target " + std::string(kPlain) + " 的 LUN 1 已导出 ulvo_vol_5，不是 ulvo_vol_1，未作改动",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearRules();
    clearCalls();
    if (!c.exported.empty()) stateLun(kPlain, 1, c.exported);
    if (c.fails) failOn(createLun(kPlain, 1), "Could not create LUN");
    auto got = mgr.CreateLun(kPlain, 1);
    EXPECT_EQ(got ? (*got ? "made" : "used") : got.error().text(), c.want);
    EXPECT_EQ(calls(), c.calls);
  }
}

// The new LUN reaches no other ACL, so no host is listed: both lines in one
// run, whatever the number of hosts.
TEST_F(MappingLifecycle, CreateMakesTheLunAndTheMappedLunOnTheHostsTargetOnly) {
  ASSERT_TRUE(mgr.CreateMapping("vol1", "p1"));
  EXPECT_THAT(calls(), ElementsAre(createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1)));
  clearCalls();
  ASSERT_TRUE(mgr.CreateMapping("vol5", "c1"));
  EXPECT_THAT(calls(), ElementsAre(createLun(kChap, 5) + createMapped(kChap, kChapIqn, 5)));
  auto byHost = mgr.GetMappingsByHost("c1");
  ASSERT_TRUE(byHost);
  ASSERT_EQ(byHost->size(), 1u);
  EXPECT_EQ((*byHost)[0].VolumeName, "vol5");
}

// A killed `map create` leaves its TPG LUN, or its mapped LUN too: the retry
// uses what it finds (whatever a tool would answer) and records the mapping;
// a later failure takes away only what the retry made itself.
TEST_F(MappingLifecycle, RetryAfterAnInterruptedRunUsesTheLeftovers) {
  struct Case {
    std::string name;
    bool mappedLeft, insertFails;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"lun left", false, false, {createMapped(kPlain, kPlainIqn, 1)}},
      {"both left", true, false, {}},
      {"lun left, insert fails", false, true,
       {createMapped(kPlain, kPlainIqn, 1), deleteMapped(kPlain, kPlainIqn, 1)}},
      {"both left, insert fails", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearCalls();
    sql("DROP TRIGGER IF EXISTS no_insert");
    stateLun(kPlain, 1, "ulvo_vol_1");
    stateAcl(kPlain, kPlainIqn);
    if (c.mappedLeft) stateMapped(kPlain, kPlainIqn, 1, 1);
    failOn(createLun(kPlain, 1), "This LUN already exists in configFS");
    if (c.insertFails)
      sql("CREATE TRIGGER no_insert BEFORE INSERT ON tbl_mapping BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto st = mgr.CreateMapping("vol1", "p1");
    EXPECT_EQ(st.has_value(), !c.insertFails);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(mapped("vol1"), !c.insertFails);
    if (mapped("vol1")) {
      ASSERT_TRUE(mgr.deleteMapping("vol1"));
    }
  }
}

// The host must never be given a LUN that exports anything but its volume:
// a TPG LUN of the number exporting another backstore refuses the mapping
// before any script, and is left to its owner.
TEST_F(MappingLifecycle, ForeignObjectsAtTheVolumesNumberRefuseTheMapping) {
  struct Case {
    std::string name;
    std::function<void(MappingLifecycle&)> state;
    std::string error;
  };
  const std::string t = kPlain;
  const std::vector<Case> cases = {
      {"TPG LUN of another backstore",
       [](MappingLifecycle& f) { f.stateLun(kPlain, 1, "other"); },
       "命令执行失败,创建 LUN 失败: target " + t + " 的 LUN 1 已导出 other，不是 ulvo_vol_1，未作改动"},
      {"TPG LUN of another backstore, already mapped",
       [](MappingLifecycle& f) {
         f.stateLun(kPlain, 1, "other");
         f.stateAcl(kPlain, kPlainIqn);
         f.stateMapped(kPlain, kPlainIqn, 1, 1);
       },
       "命令执行失败,创建 LUN 失败: target " + t + " 的 LUN 1 已导出 other，不是 ulvo_vol_1，未作改动"},
      {"no mapped LUN number left in the ACL",
       [](MappingLifecycle& f) {
         f.stateLun(kPlain, 7, "other");
         f.stateAcl(kPlain, kPlainIqn);
         for (int m = 0; m <= 255; ++m) f.stateMapped(kPlain, kPlainIqn, m, 7);
       },
       "命令执行失败,创建LUN映射失败: ACL " + kPlainIqn + " 的 mapped_lun 0 至 255 均已占用，未作改动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearCalls();
    c.state(*this);
    auto st = mgr.CreateMapping("vol1", "p1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(st.error().is(verror::Kind::Conflict));
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_FALSE(mapped("vol1"));
  }
}

// The mapped LUN is the volume's number where rtslib takes it and the ACL
// has it free, else the lowest free one; the row records it, and the delete
// takes away that mapped LUN and the volume's TPG LUN. A mapped LUN of
// someone else's is never touched.
TEST_F(MappingLifecycle, MappedLunIsRecordedAndTheDeleteUsesIt) {
  struct Case {
    std::string name;
    std::string volume;
    int lun;
    std::function<void(MappingLifecycle&)> state;  // before the create
    int want;
  };
  const std::vector<Case> cases = {
      {"own number", "vol1", 1, [](MappingLifecycle&) {}, 1},
      {"above 255", "vol300", 300, [](MappingLifecycle&) {}, 0},
      {"above 255, low numbers in the ACL and a row", "vol300", 300,
       [](MappingLifecycle& f) {
         f.stateLun(kPlain, 9, "other");
         f.stateAcl(kPlain, kPlainIqn);
         f.stateMapped(kPlain, kPlainIqn, 0, 9);
         ASSERT_TRUE(f.mgr.insertMapping("vol5", "p1", 1));
       },
       2},
      {"own number pointing elsewhere", "vol1", 1,
       [](MappingLifecycle& f) {
         f.stateLun(kPlain, 7, "other");
         f.stateAcl(kPlain, kPlainIqn);
         f.stateMapped(kPlain, kPlainIqn, 1, 7);
       },
       0},
  };
  ASSERT_TRUE(mgr.insertVolume({"vol300", 300, "/dev/sdd", "k3", 1, "zorp-yumo-plain64"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearCalls();
    sql("DELETE FROM tbl_mapping");
    c.state(*this);
    ASSERT_TRUE(mgr.CreateMapping(c.volume, "p1"));
    EXPECT_THAT(calls(), ElementsAre(createLun(kPlain, c.lun) + createMapped(kPlain, kPlainIqn, c.want, c.lun)));
    auto row = mgr.getMappingByVolume(c.volume);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->MappedLUN, std::optional<int64_t>(c.want));

    // The fake shell changes nothing: the delete finds what the create made.
    stateLun(kPlain, c.lun, "ulvo_vol_" + std::to_string(c.lun));
    stateAcl(kPlain, kPlainIqn);
    stateMapped(kPlain, kPlainIqn, c.want, c.lun);
    clearCalls();
    ASSERT_TRUE(mgr.RemoveMapping(c.volume));
    EXPECT_THAT(calls(), ElementsAre(deleteMapped(kPlain, kPlainIqn, c.want) + deleteLun(kPlain, c.lun)));
    EXPECT_FALSE(mapped(c.volume));
  }
}

// A signal while the run goes: no row, and what this run made goes again,
// newest first. A run that failed part-way is read back first: only what it
// made is taken back, and nothing is sent again. After the undo the state is
// read back once more: a TPG LUN still there is named in the error.
TEST_F(MappingLifecycle, InterruptedCreateUndoesWhatItMade) {
  struct Case {
    std::string at;
    bool partWay;    // the run made the TPG LUN and failed on the mapped LUN
    bool undoTakes;  // the undo's deletion really removes the TPG LUN
    std::vector<std::string> calls;
    std::string error;
  };
  const std::string batch = createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1);
  const std::vector<Case> cases = {
      {"luns create", false, true, {batch, deleteMapped(kPlain, kPlainIqn, 1), deleteLun(kPlain, 1)},
       "命令执行失败,interrupted: Interrupt"},
      {"luns create", true, true, {batch, deleteLun(kPlain, 1)}, "命令执行失败,interrupted: Interrupt"},
      {"luns create", true, false, {batch, deleteLun(kPlain, 1)},
       "命令执行失败,interrupted: Interrupt；撤销未完成，仍留有: TPG LUN 1 on target " + std::string(kPlain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partWay);
    SCOPED_TRACE(c.undoTakes);
    clearCalls();
    clearState();
    clearRules();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "effects", ec)) std::filesystem::remove(e.path(), ec);
    if (c.partWay) {
      effectOn(c.at, lunEffect(kPlain, 1, "ulvo_vol_1"));
      failOn(c.at);
    }
    if (c.undoTakes) effectOn(deleteLun(kPlain, 1), "rm -rf '" + tpgDir(kPlain) + "/lun/lun_1'");
    interruptOn(c.at);
    auto st = mgr.CreateMapping("vol1", "p1");
    utils::ClearInterruptForTest();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(mapped("vol1"));
  }
}

TEST_F(MappingLifecycle, CreateRefusalsSendNoScript) {
  ASSERT_TRUE(mgr.insertMapping("vol5", "c1"));
  struct Case {
    std::string volume, host, error;
  };
  const std::vector<Case> cases = {
      {"", "p1", "参数错误,加密卷名不能为空"},
      {"vol1", "", "参数错误,主机名不能为空"},
      {"novol", "nohost", "参数错误,加密卷 novol 不存在"},  // the volume is looked up first
      {"vol1", "nohost", "参数错误,主机 nohost 不存在"},
      {"vol5", "c1", "参数错误,加密卷 vol5 已被主机 c1 映射"},
      {"vol5", "p1", "参数错误,加密卷 vol5 已被主机 c1 映射"},
  };
  for (const auto& c : cases) {
    auto st = mgr.CreateMapping(c.volume, c.host);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  WriteFile(tmp / "vopa.toml", "not toml at all = = =\n");
  auto st = mgr.CreateMapping("vol1", "p1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("参数错误,读取配置文件失败: "));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(mapped("vol1"));
}

TEST_F(MappingLifecycle, BusyLockLeavesEverythingAsItWas) {
  HeldLock held(tmp / "targetcli.lock");
  auto st = mgr.CreateMapping("vol1", "p1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("创建 LUN 失败: "));
  EXPECT_THAT(st.error().text(), HasSubstr("targetcli 正在被占用,请稍后重试"));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(mapped("vol1"));
}

struct CreateFailure {
  std::string step;
  std::function<void(TargetFixture&)> inject;
  std::vector<std::string> calls;
  std::string error;
};
void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.step; }

class CreateMappingFailure : public MappingLifecycle, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateMappingFailure, SendsOnlyItsOwnUndoAndStoresNoRow) {
  const auto& c = GetParam();
  c.inject(*this);
  auto st = mgr.CreateMapping("vol1", "p1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(c.error));
  EXPECT_EQ(calls(), c.calls);
  EXPECT_FALSE(mapped("vol1"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateMappingFailure,
    ::testing::Values(
        // The failed run changed nothing: each line is sent again on its
        // own, and the first that fails is the error.
        CreateFailure{"lun", [](TargetFixture& f) { f.failOn(createLun(kPlain, 1)); },
                      {createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1), createLun(kPlain, 1)},
                      "命令执行失败,创建 LUN 失败: exit status 1, 输出: boom\n"},
        // The TPG LUN the second run made goes again.
        CreateFailure{"mappedlun", [](TargetFixture& f) { f.failOn(createMapped(kPlain, kPlainIqn, 1)); },
                      {createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1), createLun(kPlain, 1),
                       createMapped(kPlain, kPlainIqn, 1), deleteLun(kPlain, 1)},
                      "命令执行失败,创建LUN映射失败: exit status 1, 输出: boom\n"},
        // The run made the TPG LUN and failed on the mapped LUN: only the
        // mapped LUN is sent again, and the TPG LUN goes with the failure.
        CreateFailure{"partway",
                      [](TargetFixture& f) {
                        f.effectOn(createLun(kPlain, 1), f.lunEffect(kPlain, 1, "ulvo_vol_1"));
                        f.failOn(createMapped(kPlain, kPlainIqn, 1));
                        // The undo takes it away: nothing is left to name.
                        f.effectOn(deleteLun(kPlain, 1), "rm -rf '" + f.tpgDir(kPlain) + "/lun/lun_1'");
                      },
                      {createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1), createMapped(kPlain, kPlainIqn, 1),
                       deleteLun(kPlain, 1)},
                      "命令执行失败,创建LUN映射失败: exit status 1, 输出: boom\n"},
        CreateFailure{"insert",
                      [](TargetFixture& f) {
                        f.sql("CREATE TRIGGER no_insert BEFORE INSERT ON tbl_mapping BEGIN SELECT RAISE(ABORT, "
                              "'injected'); END");
                      },
                      {createLun(kPlain, 1) + createMapped(kPlain, kPlainIqn, 1), deleteMapped(kPlain, kPlainIqn, 1),
                       deleteLun(kPlain, 1)},
                      "出现未知错误,插入映射记录失败: "}),
    [](const auto& info) { return info.param.step; });

TEST_F(MappingLifecycle, RemoveDeletesMappedLunThenTpgLunThenRow) {
  ASSERT_TRUE(mgr.insertMapping("vol5", "c1"));
  stateLun(kChap, 5, "ulvo_vol_5");
  stateAcl(kChap, kChapIqn);
  stateMapped(kChap, kChapIqn, 5, 5);
  ASSERT_TRUE(mgr.RemoveMapping("vol5"));
  EXPECT_THAT(calls(), ElementsAre(deleteMapped(kChap, kChapIqn, 5) + deleteLun(kChap, 5)));
  EXPECT_FALSE(mapped("vol5"));

  clearCalls();
  auto st = mgr.RemoveMapping("vol5");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,加密卷 vol5 未被映射");
  st = mgr.RemoveMapping("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,加密卷名不能为空");
  EXPECT_THAT(calls(), IsEmpty());
}

struct RemoveFailure {
  std::string step;
  std::function<void(TargetFixture&)> inject;
  std::vector<std::string> calls;
  std::string error;
};
void PrintTo(const RemoveFailure& c, std::ostream* os) { *os << c.step; }

class RemoveMappingFailure : public MappingLifecycle, public ::testing::WithParamInterface<RemoveFailure> {};

TEST_P(RemoveMappingFailure, KeepsTheRow) {
  const auto& c = GetParam();
  ASSERT_TRUE(mgr.insertMapping("vol1", "p1"));
  stateLun(kPlain, 1, "ulvo_vol_1");
  stateAcl(kPlain, kPlainIqn);
  stateMapped(kPlain, kPlainIqn, 1, 1);
  c.inject(*this);
  auto st = mgr.RemoveMapping("vol1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(c.error));
  EXPECT_EQ(calls(), c.calls);
  EXPECT_TRUE(mapped("vol1"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RemoveMappingFailure,
    ::testing::Values(
        RemoveFailure{"mappedlun", [](TargetFixture& f) { f.failOn(deleteMapped(kPlain, kPlainIqn, 1)); },
                      {deleteMapped(kPlain, kPlainIqn, 1) + deleteLun(kPlain, 1), deleteMapped(kPlain, kPlainIqn, 1)},
                      "命令执行失败,删除LUN映射失败: exit status 1, 输出: boom\n"},
        RemoveFailure{"lun", [](TargetFixture& f) { f.failOn(deleteLun(kPlain, 1)); },
                      {deleteMapped(kPlain, kPlainIqn, 1) + deleteLun(kPlain, 1), deleteMapped(kPlain, kPlainIqn, 1),
                       deleteLun(kPlain, 1)},
                      "命令执行失败,删除 LUN 失败: exit status 1, 输出: boom\n"},
        RemoveFailure{"row",
                      [](TargetFixture& f) {
                        f.sql("CREATE TRIGGER no_delete BEFORE DELETE ON tbl_mapping BEGIN SELECT RAISE(ABORT, "
                              "'injected'); END");
                      },
                      {deleteMapped(kPlain, kPlainIqn, 1) + deleteLun(kPlain, 1)},
                      "删除映射记录失败"}),
    [](const auto& info) { return info.param.step; });

// What an earlier run of the delete took counts as removed, and a TPG LUN
// that exports something else is not the mapping's to take: the retry sends
// only what is still there and the row goes.
TEST_F(MappingLifecycle, RemoveSkipsWhatIsGoneAndWhatIsNotItsOwn) {
  struct Case {
    std::string name;
    bool mappedLeft;
    std::string lunExports;  // "": no TPG LUN 1
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"TPG LUN left", false, "ulvo_vol_1", {deleteLun(kPlain, 1)}},
      {"nothing left", false, "", {}},
      {"foreign TPG LUN", false, "other", {}},
      {"mapped LUN left over a foreign TPG LUN", true, "other", {deleteMapped(kPlain, kPlainIqn, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearCalls();
    ASSERT_TRUE(mgr.insertMapping("vol1", "p1"));
    stateAcl(kPlain, kPlainIqn);
    if (!c.lunExports.empty()) stateLun(kPlain, 1, c.lunExports);
    if (c.mappedLeft) stateMapped(kPlain, kPlainIqn, 1, 1);
    failOn(deleteMapped(kPlain, kPlainIqn, 1), "No such MappedLUN in configfs");
    if (c.mappedLeft) clearRules();
    ASSERT_TRUE(mgr.RemoveMapping("vol1"));
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(mapped("vol1"));
    clearRules();
  }
}

TEST_F(MappingLifecycle, ReadsRefuseEmptyNamesAndFindNothingQuietly) {
  auto one = mgr.GetMappingByVolume("");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "参数错误,加密卷名不能为空");
  auto many = mgr.GetMappingsByHost("");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "参数错误,主机名不能为空");

  one = mgr.GetMappingByVolume("vol1");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());
  many = mgr.GetMappingsByHost("nohost");
  ASSERT_TRUE(many);
  EXPECT_THAT(*many, IsEmpty());

  ASSERT_TRUE(mgr.insertMapping("vol5", "p1"));
  ASSERT_TRUE(mgr.insertMapping("vol1", "p1"));
  many = mgr.GetMappingsByHost("p1");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0].VolumeName, "vol1");
  EXPECT_EQ((*many)[1].VolumeName, "vol5");
}

}  // namespace
}  // namespace vopa::hostmap_test
