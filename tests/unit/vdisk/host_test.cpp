// Host lifecycle against a fake targetcli: the scripts sent, their order, the
// undo steps of each failing step, and the refusals that send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostmap_fixture.h"

namespace vopa::hostmap_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kIqn = "iqn.2024-01.com.example:h1";
const std::string kUser = "chapuser1";
const std::string kPass = "Secret123456";

// A host with a CHAP user lives in the CHAP target, any other in the open
// one; every command, the rebuild and the apply ask this one rule.
TEST(HostTarget, ChapUserPicksTheChapTarget) {
  vconfig::Config cfg;
  cfg.ISCSI.TargetName = "iqn.t:open";
  cfg.ISCSI.ChapTargetName = "iqn.t:chap";
  const struct {
    std::string user, want;
  } cases[] = {{"", "iqn.t:open"}, {kUser, "iqn.t:chap"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vdisk::HostTarget(cfg, c.user), c.want) << c.user;
    EXPECT_EQ(vdisk::HostTarget(c.user, "open", "chap"), c.user.empty() ? "open" : "chap") << c.user;
  }
}

class HostLifecycle : public TargetFixture {
 protected:
  std::optional<vdisk::Host> row(const std::string& name) {
    auto h = mgr.getHost(name);
    if (!h) return std::nullopt;
    return *h;
  }
  void seedVolumeMappedTo(const std::string& host) {
    vdisk::EncryptedVolume v{"vol1", 1, "/dev/sdb", "k", 1, "aes-xts-plain64"};
    ASSERT_TRUE(mgr.insertVolume(v));
    ASSERT_TRUE(mgr.insertMapping("vol1", host));
  }
};

// The ACL is made without the target's LUNs, so nothing is listed or
// cleaned afterwards: one script, whatever the target holds.
TEST_F(HostLifecycle, CreateWithoutChapMakesAPlainAclInOneScript) {
  ASSERT_TRUE(mgr.CreateHost("h1", kIqn, "", ""));
  EXPECT_THAT(calls(), ElementsAre(createAcl(kPlain, kIqn)));
  auto h = row("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->IQN, kIqn);
  EXPECT_EQ(h->ChapUsername, "");
  EXPECT_EQ(h->ChapPassword, "");
}

TEST_F(HostLifecycle, CreateWithChapSetsCredentialsOnTheChapTargetThroughStdinOnly) {
  ASSERT_TRUE(mgr.CreateHost("h1", kIqn, kUser, kPass));
  // No "argv:" line: the password reached targetcli only as script text.
  EXPECT_THAT(calls(), ElementsAre(createAcl(kChap, kIqn) + setChap(kChap, kIqn, kUser, kPass)));
  auto h = row("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ChapUsername, kUser);
  EXPECT_EQ(h->ChapPassword, kPass);
}

TEST_F(HostLifecycle, CreateRefusalsSendNoScript) {
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, "", ""));
  struct Case {
    std::string name, iqn, user, pass, error;
  };
  const std::string other = "iqn.2024-01.com.example:h2";
  const std::vector<Case> cases = {
      {"", other, "", "", "参数错误,主机名不能为空"},
      {"h2", "", "", "", "参数错误,IQN号不能为空"},
      // The IQN is checked before the CHAP pair.
      {"h2", kIqn, kUser, "", "参数错误,IQN " + kIqn + " 已被主机 h1 使用"},
      {"h2", other, kUser, "", "参数错误,如果提供了CHAP认证账号，则必须提供CHAP认证密码"},
      {"h2", other, "", kPass, "参数错误,如果提供了CHAP认证密码，则必须提供CHAP认证账号"},
  };
  for (const auto& c : cases) {
    auto st = mgr.CreateHost(c.name, c.iqn, c.user, c.pass);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  WriteFile(tmp / "vopa.toml", "[iscsi\n");
  auto st = mgr.CreateHost("h2", other, "", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("参数错误,读取配置文件失败: "));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(row("h2"));
}

// The target lower-cases initiator names: another spelling is the same ACL,
// so it is refused, and the scripts name the ACL the way the target keeps it.
TEST_F(HostLifecycle, IqnsAreComparedAndSentWithoutRegardToCase) {
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, "", ""));
  auto st = mgr.CreateHost("h2", "iqn.2024-01.com.EXAMPLE:H1", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,IQN iqn.2024-01.com.EXAMPLE:H1 已被主机 h1 使用");
  EXPECT_THAT(calls(), IsEmpty());

  ASSERT_TRUE(mgr.CreateHost("h3", "iqn.2024-01.com.Example:H3", kUser, kPass));
  EXPECT_THAT(calls(), ElementsAre(createAcl(kChap, "iqn.2024-01.com.example:h3") +
                                   setChap(kChap, "iqn.2024-01.com.example:h3", kUser, kPass)));
  EXPECT_EQ(row("h3")->IQN, "iqn.2024-01.com.Example:H3");  // the row keeps the operator's spelling
  clearCalls();
  stateAcl(kChap, "iqn.2024-01.com.example:h3", kUser, kPass);
  ASSERT_TRUE(mgr.RemoveHost("h3"));
  EXPECT_THAT(calls(), ElementsAre(deleteAcl(kChap, "iqn.2024-01.com.example:h3")));
}

TEST_F(HostLifecycle, BusyLockFailsAtOnceWithoutStartingTargetcli) {
  HeldLock held(tmp / "targetcli.lock");
  auto st = mgr.CreateHost("h1", kIqn, "", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("创建iSCSI ACL失败: "));
  EXPECT_THAT(st.error().text(), HasSubstr("targetcli 正在被占用,请稍后重试"));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(row("h1"));
}

// One injected failure per step of CreateHost: the undo scripts that follow
// it, the error returned, and no row.
struct CreateFailure {
  std::string step;
  bool chap;
  std::function<void(TargetFixture&)> inject;
  std::vector<std::string> calls;
  std::string error;  // exact text, or a prefix when it ends in "*"
};
void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.step; }

class CreateHostFailure : public HostLifecycle, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateHostFailure, UndoesItsAclAndStoresNothing) {
  const auto& c = GetParam();
  if (c.step == "name") {
    ASSERT_TRUE(mgr.insertHost("h1", "iqn.2024-01.com.example:old", "", ""));
  }
  c.inject(*this);
  auto st = mgr.CreateHost("h1", kIqn, c.chap ? kUser : "", c.chap ? kPass : "");
  ASSERT_FALSE(st);
  if (c.error.ends_with("*")) {
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
  } else {
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_THAT(st.error().text(), Not(HasSubstr(kPass)));
  EXPECT_EQ(calls(), c.calls);
  auto h = row("h1");
  if (c.step == "name") {
    ASSERT_TRUE(h);
    EXPECT_EQ(h->IQN, "iqn.2024-01.com.example:old");
  } else {
    EXPECT_FALSE(h);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateHostFailure,
    ::testing::Values(
        CreateFailure{"acl", false, [](TargetFixture& f) { f.failOn(createAcl(kPlain, kIqn), "no"); },
                      {createAcl(kPlain, kIqn)},
                      "命令执行失败,创建iSCSI ACL失败: exit status 1, 输出: no\n"},
        // targetcli echoing the failed line must not leak the password.
        CreateFailure{"chap", true,
                      [](TargetFixture& f) {
                        f.failOn(setChap(kChap, kIqn, kUser, kPass), "bad line: password=" + kPass);
                      },
                      {createAcl(kChap, kIqn) + setChap(kChap, kIqn, kUser, kPass), createAcl(kChap, kIqn),
                       setChap(kChap, kIqn, kUser, kPass), deleteAcl(kChap, kIqn)},
                      "命令执行失败,设置CHAP认证失败: exit status 1, 输出: bad line: password=****\n"},
        // A taken name is refused before the target is touched.
        CreateFailure{"name", false, [](TargetFixture&) {}, {}, "出现未知错误,插入主机记录失败: 主机 h1 已存在"},
        CreateFailure{"insert", true,
                      [](TargetFixture& f) {
                        f.sql("CREATE TRIGGER no_insert BEFORE INSERT ON tbl_host BEGIN SELECT RAISE(ABORT, "
                              "'injected'); END");
                      },
                      {createAcl(kChap, kIqn) + setChap(kChap, kIqn, kUser, kPass), deleteAcl(kChap, kIqn)},
                      "出现未知错误,插入主机记录失败: injected"}),
    [](const auto& info) { return info.param.step; });

// An ACL of the IQN that no row holds, on the host's target and mapping
// nothing, is what the step would have made: it is used, and a later failure
// puts it back as it was found (its credentials, or none). One that maps a
// LUN is refused before any script; it is left as it is.
TEST_F(HostLifecycle, CreateTakesOverOnlyAnAclAsItWouldMakeItAndPutsItBack) {
  stateAcl(kPlain, kIqn);
  ASSERT_TRUE(mgr.CreateHost("h1", kIqn, "", ""));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_TRUE(row("h1"));
  ASSERT_TRUE(mgr.deleteHost("h1"));

  struct Case {
    std::string name, oldUser, oldPass;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"without credentials", "", "",
       {setChap(kChap, kIqn, kUser, kPass), deleteAcl(kChap, kIqn), createAcl(kChap, kIqn)}},
      {"with other credentials", "olduser", "OldSecret99",
       {setChap(kChap, kIqn, kUser, kPass), setChap(kChap, kIqn, "olduser", "OldSecret99")}},
  };
  sql("CREATE TRIGGER no_insert BEFORE INSERT ON tbl_host BEGIN SELECT RAISE(ABORT, 'injected'); END");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    clearCalls();
    stateAcl(kChap, kIqn, c.oldUser, c.oldPass);
    auto st = mgr.CreateHost("h1", kIqn, kUser, kPass);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "出现未知错误,插入主机记录失败: injected");
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(row("h1"));
  }
  sql("DROP TRIGGER no_insert");

  clearState();
  clearCalls();
  stateAcl(kPlain, kIqn);
  stateLun(kPlain, 1, "ulvo_vol_1");
  stateMapped(kPlain, kIqn, 1, 1);
  auto st = mgr.CreateHost("h1", kIqn, "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "命令执行失败,创建iSCSI ACL失败: target " + std::string(kPlain) + " 上已有 ACL " + kIqn +
                                   "，且已映射 mapped_lun 1 -> LUN 1，未作改动");
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(row("h1"));
}

// A signal while a step runs: that step ends, no further step starts, and the
// ACL this run made is deleted again, even though the run was interrupted.
TEST_F(HostLifecycle, InterruptedCreateDeletesItsAcl) {
  struct Case {
    bool chap;
    std::string at;
    std::vector<std::string> calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, createAcl(kPlain, kIqn), {createAcl(kPlain, kIqn), deleteAcl(kPlain, kIqn)},
       "命令执行失败,interrupted: Interrupt"},
      // With CHAP both lines go in one run, which ends before the signal
      // is looked at.
      {true, createAcl(kChap, kIqn), {createAcl(kChap, kIqn) + setChap(kChap, kIqn, kUser, kPass), deleteAcl(kChap, kIqn)},
       "命令执行失败,interrupted: Interrupt"},
      {true, "set auth", {createAcl(kChap, kIqn) + setChap(kChap, kIqn, kUser, kPass), deleteAcl(kChap, kIqn)},
       "命令执行失败,interrupted: Interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    clearCalls();
    interruptOn(c.at);
    auto st = mgr.CreateHost("h1", kIqn, c.chap ? kUser : "", c.chap ? kPass : "");
    utils::ClearInterruptForTest();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(row("h1"));
  }
}

TEST_F(HostLifecycle, UpdateMovesTheAclToThePlainTargetBeforeDeletingTheChapOne) {
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, kUser, kPass));
  stateAcl(kChap, kIqn, kUser, kPass);
  ASSERT_TRUE(mgr.DeleteChap("h1"));
  EXPECT_THAT(calls(), ElementsAre(createAcl(kPlain, kIqn) + deleteAcl(kChap, kIqn)));
  auto h = row("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ChapUsername, "");
  EXPECT_EQ(h->ChapPassword, "");
}

TEST_F(HostLifecycle, UpdateRefusalsSendNoScript) {
  ASSERT_TRUE(mgr.insertHost("plain", "iqn.2024-01.com.example:p", "", ""));
  ASSERT_TRUE(mgr.insertHost("chap", kIqn, kUser, kPass));
  seedVolumeMappedTo("plain");
  // Credentials are tested before mappings.
  auto st = mgr.DeleteChap("plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,主机未配置CHAP认证，无需删除");
  st = mgr.DeleteChap("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,主机名不能为空");
  st = mgr.DeleteChap("ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,主机 ghost 不存在");

  // An empty target name no longer gets past the configuration's own check.
  writeConfig(kPlain, "");
  st = mgr.DeleteChap("chap");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,读取配置文件失败: 配置项 iscsi.chapTargetName 无效: \"\" 不是有效的 iSCSI IQN");

  writeConfig(kPlain, kChap);
  ASSERT_TRUE(mgr.deleteMapping("vol1"));
  ASSERT_TRUE(mgr.insertMapping("vol1", "chap"));
  st = mgr.DeleteChap("chap");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,更新主机前需要先删除映射关系");
  EXPECT_THAT(calls(), IsEmpty());
}

struct UpdateFailure {
  std::string step;
  std::function<void(TargetFixture&)> inject;
  std::vector<std::string> calls;
  std::string error;
  bool credentialsKept;
};
void PrintTo(const UpdateFailure& c, std::ostream* os) { *os << c.step; }

class UpdateHostFailure : public HostLifecycle, public ::testing::WithParamInterface<UpdateFailure> {};

TEST_P(UpdateHostFailure, LeavesWhatEachStepPromises) {
  const auto& c = GetParam();
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, kUser, kPass));
  stateAcl(kChap, kIqn, kUser, kPass);
  c.inject(*this);
  auto st = mgr.DeleteChap("h1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(c.error));
  EXPECT_EQ(calls(), c.calls);
  auto h = row("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ChapUsername, c.credentialsKept ? kUser : "");
  EXPECT_EQ(h->ChapPassword, c.credentialsKept ? kPass : "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateHostFailure,
    ::testing::Values(
        UpdateFailure{"create", [](TargetFixture& f) { f.failOn(createAcl(kPlain, kIqn), "x"); },
                      {createAcl(kPlain, kIqn) + deleteAcl(kChap, kIqn), createAcl(kPlain, kIqn)},
                      "命令执行失败,创建iSCSI ACL失败: exit status 1, 输出: x\n",
                      true},
        UpdateFailure{"deletechap", [](TargetFixture& f) { f.failOn(deleteAcl(kChap, kIqn), "x"); },
                      {createAcl(kPlain, kIqn) + deleteAcl(kChap, kIqn), createAcl(kPlain, kIqn), deleteAcl(kChap, kIqn),
                       deleteAcl(kPlain, kIqn)},
                      "命令执行失败,从chapTargetName删除iSCSI ACL失败: exit status 1, 输出: x\n",
                      true},
        // The row update fails after the target work: the CHAP ACL comes
        // back with its credentials, then the plain one goes.
        UpdateFailure{"row",
                      [](TargetFixture& f) {
                        f.sql("CREATE TRIGGER no_update BEFORE UPDATE ON tbl_host BEGIN SELECT RAISE(ABORT, "
                              "'injected'); END");
                      },
                      {createAcl(kPlain, kIqn) + deleteAcl(kChap, kIqn), createAcl(kChap, kIqn),
                       setChap(kChap, kIqn, kUser, kPass), deleteAcl(kPlain, kIqn)},
                      "更新主机记录失败",
                      true}),
    [](const auto& info) { return info.param.step; });

TEST_F(HostLifecycle, RemoveDeletesTheAclOnTheHostsTarget) {
  ASSERT_TRUE(mgr.insertHost("plain", "iqn.2024-01.com.example:p", "", ""));
  ASSERT_TRUE(mgr.insertHost("chap", kIqn, kUser, kPass));
  stateAcl(kPlain, "iqn.2024-01.com.example:p");
  stateAcl(kChap, kIqn, kUser, kPass);
  ASSERT_TRUE(mgr.RemoveHost("plain"));
  ASSERT_TRUE(mgr.RemoveHost("chap"));
  EXPECT_THAT(calls(), ElementsAre(deleteAcl(kPlain, "iqn.2024-01.com.example:p"), deleteAcl(kChap, kIqn)));
  EXPECT_FALSE(row("plain"));
  EXPECT_FALSE(row("chap"));
}

TEST_F(HostLifecycle, RemoveRefusalsAndFailuresKeepTheRow) {
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, "", ""));
  seedVolumeMappedTo("h1");
  auto st = mgr.RemoveHost("h1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,删除主机前需要先删除映射关系");
  st = mgr.RemoveHost("ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "参数错误,主机 ghost 不存在");
  EXPECT_THAT(calls(), IsEmpty());

  ASSERT_TRUE(mgr.deleteMapping("vol1"));
  stateAcl(kPlain, kIqn);
  failOn(deleteAcl(kPlain, kIqn), "busy");
  st = mgr.RemoveHost("h1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "命令执行失败,删除iSCSI ACL失败: exit status 1, 输出: busy\n");
  EXPECT_TRUE(row("h1"));

  // The row delete fails after the ACL is gone: the row stays.
  clearRules();
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON tbl_host BEGIN SELECT RAISE(ABORT, 'injected'); END");
  clearCalls();
  st = mgr.RemoveHost("h1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("injected"));
  EXPECT_THAT(calls(), ElementsAre(deleteAcl(kPlain, kIqn)));
  EXPECT_TRUE(row("h1"));
}

// An ACL already gone (an earlier run of the delete took it) counts as
// removed: no script, whatever the target would answer, and the row goes.
TEST_F(HostLifecycle, RemoveFinishesWhenTheAclIsGoneAlready) {
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, kUser, kPass));
  failOn(deleteAcl(kChap, kIqn), "No such NodeACL in configfs");
  ASSERT_TRUE(mgr.RemoveHost("h1"));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(row("h1"));

  // deletechap after its CHAP ACL went: the plain one is made, the row updated.
  ASSERT_TRUE(mgr.insertHost("h1", kIqn, kUser, kPass));
  ASSERT_TRUE(mgr.DeleteChap("h1"));
  EXPECT_THAT(calls(), ElementsAre(createAcl(kPlain, kIqn)));
  EXPECT_EQ(row("h1")->ChapUsername, "");
}

}  // namespace
}  // namespace vopa::hostmap_test
