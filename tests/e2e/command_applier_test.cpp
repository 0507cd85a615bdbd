// The commands' target-shell lines through the batch applier: the same lines
// in one run as targetcli would get them, the same end state, and targetcli
// taking over whenever the applier cannot be used or could not save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <map>

#include "hostmap_helpers.h"

namespace vopa::e2e::hostmap {
namespace {

using Args = std::vector<std::string>;

// Every state-changing command once, in an order that leaves nothing behind.
std::vector<std::pair<std::string, Args>> everyCommand(const std::string& disk) {
  return {
      {"volume create", {"volume", "create", "-n", "vol1", "-v", disk}},
      {"host create", {"host", "create", "-n", "hostx", "-i", iqn("hostx")}},
      {"host create chap", {"host", "create", "-n", "hostc", "-i", iqn("hostc"), "-u", "chapuser1", "-p", kPass}},
      {"map create", {"map", "create", "-H", "hostc", "-v", "vol1"}},
      {"map delete", {"map", "delete", "-v", "vol1"}},
      {"host deletechap", {"host", "deletechap", "-n", "hostc"}},
      {"host delete", {"host", "delete", "-n", "hostx"}},
      {"volume delete", {"volume", "delete", "-n", "vol1"}},
  };
}

// With the applier each command is one applier run and no targetcli run;
// without one, one targetcli run with the very same lines. The target ends
// each step in the same state either way, and no CHAP password is shown.
TEST(CommandApplier, EachCommandIsOneRunOfTheSameLinesEitherWay) {
  std::map<std::string, std::string> inputs[2];
  std::map<std::string, json> states[2];
  int k = 0;
  for (const std::string& applier : {Sandbox::kSimApplier, std::string()}) {
    SCOPED_TRACE(applier.empty() ? "targetcli" : "applier");
    Sandbox sb;
    sb.setBatchApplier(applier);
    makeTargets(sb);
    const std::string disk = sb.addDisk("vol1", 1ull << 30);
    for (const auto& [name, args] : everyCommand(disk)) {
      sb.clearCalls();
      Result r = vopa(sb, args);
      EXPECT_FALSE(contains(r.out, "错误")) << name << "\n" << r.out;
      const auto used = sb.calls(applier.empty() ? "targetcli" : "vopa-lio-batch");
      EXPECT_TRUE(sb.calls(applier.empty() ? "vopa-lio-batch" : "targetcli").empty()) << name;
      ASSERT_EQ(used.size(), 1u) << name;
      if (!applier.empty()) { EXPECT_FALSE(contains(used[0].output, kPass)) << name; }
      inputs[k][name] = used[0].input;
      states[k][name] = sb.targetState();
    }
    EXPECT_FALSE(contains(sb.log(), kPass));
    ++k;
  }
  EXPECT_EQ(inputs[0], inputs[1]);
  EXPECT_EQ(states[0], states[1]);
  EXPECT_EQ(inputs[0]["host create chap"], createAcl(kC, iqn("hostc")) + setChap(kC, iqn("hostc")));
}

// An applier that cannot be used here leaves the command to targetcli, in
// one run, as before: one not installed, one that says it cannot reach the
// target (status 3, nothing done), one others could have changed.
TEST(CommandApplier, WithoutAWorkingApplierTargetcliTakesTheRun) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> setUp;
    size_t applierRuns;
    std::string logged;  // why targetcli did the work
  };
  const std::vector<Case> cases = {
      {"not installed", [](Sandbox& sb) { sb.setBatchApplier(sb.dir() + "/no-such-applier"); }, 0,
       "未安装，由 targetcli 执行"},
      {"unavailable",
       [](Sandbox& sb) {
         sb.failNth("vopa-lio-batch", "", 0, 3, "vopa-lio-batch: /sys/kernel/config/target is not there");
       },
       1, "不可用，改用 targetcli"},
      {"group may write it",
       [](Sandbox& sb) {
         const std::string path = sb.dir() + "/writable-applier";
         std::ofstream(path) << "#!/bin/sh\ntouch '" << sb.dir() << "/applier-ran'\n";
         ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
         sb.setBatchApplier(path);
       },
       0, "不可信 (组或其他用户可写 (权限 0775))，改用 targetcli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    makeTargets(sb);
    ASSERT_NO_FATAL_FAILURE(c.setUp(sb));
    const size_t logBefore = sb.log().size();
    Result r = vopa(sb, {"host", "create", "-n", "hostc", "-i", iqn("hostc"), "-u", "chapuser1", "-p", kPass});
    EXPECT_TRUE(contains(r.out, "主机创建成功!")) << r.out;
    EXPECT_EQ(sb.calls("vopa-lio-batch").size(), c.applierRuns);
    const auto shell = sb.calls("targetcli");
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].input, createAcl(kC, iqn("hostc")) + setChap(kC, iqn("hostc")));
    EXPECT_EQ(acls(sb, kC)[iqn("hostc")]["auth"]["password"], kPass);
    EXPECT_TRUE(contains(sb.log().substr(logBefore), c.logged)) << sb.log().substr(logBefore);
    EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/applier-ran"));
  }
}

// An applier that applied the lines but could not save them: targetcli saves,
// so the file the next boot restores holds the change. When targetcli cannot
// save either, the command fails and takes its change back.
TEST(CommandApplier, AnUnsavedRunIsSavedByTargetcliOrTakenBack) {
  const std::string saveText = "[Errno 28] No space left on device";
  for (bool targetcliSaves : {true, false}) {
    SCOPED_TRACE(targetcliSaves ? "targetcli saves" : "targetcli cannot save either");
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol1");
    makeHost(sb, "hosta");
    const json before = sb.targetState();
    sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "saveconfig"}, {"output", saveText}});
    if (!targetcliSaves) sb.failNth("targetcli", "saveconfig", 0, 1, "Could not save configuration: read-only file system");
    sb.clearCalls();
    Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
    const auto shell = sb.calls("targetcli");
    ASSERT_FALSE(shell.empty());
    EXPECT_EQ(shell[0].input, "/ saveconfig\n");
    EXPECT_EQ(sb.calls("vopa-lio-batch").size(), 1u);
    EXPECT_TRUE(contains(sb.log(), "the configuration was applied but not saved: " + saveText)) << sb.log();
    if (targetcliSaves) {
      EXPECT_EQ(r.out, "正在创建映射... host=hosta volume=vol1\n映射创建成功!\n");
      EXPECT_EQ(shell.size(), 1u);
      EXPECT_EQ(mappedLuns(sb, kT, "hosta"), json::parse(R"({"1": 1})"));
      EXPECT_EQ(sb.query("SELECT volume_name FROM tbl_mapping"), Rows{{"vol1"}});
    } else {
      const std::string err = "命令执行失败,保存 target 配置失败，下次启动将恢复旧配置: exit status 1, 输出: "
                              "Could not save configuration: read-only file system";
      EXPECT_TRUE(r.out.starts_with("正在创建映射... host=hosta volume=vol1\n错误: 创建映射失败: " + err)) << r.out;
      EXPECT_EQ(sb.targetState(), before);
      EXPECT_EQ(sb.query("SELECT volume_name FROM tbl_mapping"), Rows{});
    }
  }
}

// After a failed save the message says what the next boot will really
// restore, read from the saved file: whole, cut short by the stock save's
// copy on a full disk, or not there.
TEST(CommandApplier, AFailedSaveSaysWhatTheNextBootRestores) {
  struct Case {
    std::string name;
    std::optional<std::string> saved;  // none: no file
    std::string said;
  } cases[] = {
      {"whole", "{\"targets\": []}\n", "保存 target 配置失败，下次启动将恢复旧配置"},
      {"cut short", "{\"storage_objects\": [{\"name\": \"ulvo_vol_1\", \"dev", "不完整，下次启动的恢复将失败，由 vopa-rebuild 服务按数据库重建"},
      {"missing", std::nullopt, "不存在，下次启动不会恢复任何 target 对象，由 vopa-rebuild 服务按数据库重建"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol1");
    makeHost(sb, "hosta");
    const std::string file = sb.dir() + "/saveconfig.json";
    if (c.saved) {
      std::ofstream(file, std::ios::trunc) << *c.saved;
    } else {
      std::filesystem::remove(file);
    }
    sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "saveconfig"}, {"output", "No space"}});
    sb.failNth("targetcli", "saveconfig", 0, 1, "Could not save configuration: No space left on device");
    Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
    EXPECT_TRUE(contains(r.out, c.said)) << r.out;
    EXPECT_EQ(sb.query("SELECT volume_name FROM tbl_mapping"), Rows{});
  }
}

}  // namespace
}  // namespace vopa::e2e::hostmap
