// The runner of state-changing commands with a stand-in manager: on every
// way out, what it printed, whether it wrote the audit row, and that the
// manager it opened is closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "test_support.h"
#include "vconfig/config.h"

namespace out = vopa::cmd::out;
using vopa::FailText;
using vopa::Result;
using vopa::Status;
using vopa::cmd::Change;
using vopa::testing::TempDir;

namespace {

// Tally shared by the fake manager, the openers and the callbacks below. Both helpers that drive a
// runner zero it first, so the numbers read afterwards belong to the latest run alone.
struct Counts {
  int opened = 0, closed = 0, applied = 0, reported = 0;
};
Counts counts;

// Has no destructor that counts, so a runner that drops a manager without calling Close leaves
// closed behind opened and the test sees it. The open flag travels with the object: after a move
// through Result, only the last holder can still count a close.
struct FakeManager {
  bool open = true;
  Status Close() {
    if (open) ++counts.closed;
    open = false;
    return {};
  }
  FakeManager() = default;
  // Without clearing the source, a moved-from shell would still be open, and closing it as well as
  // its successor would count two closes for one opening. Declaring this constructor also removes
  // the implicit copy, so the flag cannot be duplicated.
  FakeManager(FakeManager&& o) noexcept : open(std::exchange(o.open, false)) {}
};

Result<FakeManager> opens(const vopa::vconfig::Config&) {
  ++counts.opened;
  return FakeManager{};
}
Result<FakeManager> cannotOpen(const vopa::vconfig::Config&) { return FailText("db gone"); }

enum class Plan { Apply, LookUpFails, ApplyFails };

struct Ran {
  std::string stdoutText;
  int status;
};

using Opener = Result<FakeManager> (*)(const vopa::vconfig::Config&);

// What a runner printed and the exit status, for a command `name` in text
// mode; the counts start afresh.
Ran captured(const char* name, const std::function<void()>& body) {
  out::ResetForTest();
  counts = {};
  ::testing::internal::CaptureStdout();
  out::Begin(nullptr, name);
  body();
  // Taken while standard output is still captured, so whatever Finish prints is part of the text;
  // GetCapturedStdout ends the capture.
  const int status = out::Finish();
  return {::testing::internal::GetCapturedStdout(), status};
}

// Runs RunChange as the command line would: a small tree "vopa thing make" is really parsed, so
// the output format comes from the -o flag found on the leaf. An empty refusal lets the change go
// ahead; a non-empty one must stop it before the opener is called.
Ran run(const vopa::vconfig::Config& cfg, const std::string& refusal, Opener open, Plan plan, bool json = false) {
  out::ResetForTest();
  counts = {};
  CLI::App root{"t", "vopa"};
  out::AddFormatFlag(&root);
  CLI::App* leaf = root.add_subcommand("thing")->add_subcommand("make");
  out::AddFormatFlag(leaf);
  std::vector<std::string> args{"thing", "make"};
  if (json) args.insert(args.end(), {"-o", "json"});
  // CLI11's parse of a vector takes its arguments from the back, so they go in reversed: {thing,
  // make, -o, json} becomes {json, -o, make, thing}.
  std::reverse(args.begin(), args.end());
  root.parse(args);
  ::testing::internal::CaptureStdout();
  out::Begin(leaf, "thing make");
  vopa::cmd::RunChange<FakeManager>(cfg, "thing make", refusal, open, "测试",
                                    [&](FakeManager&) -> std::optional<Change> {
                                      if (plan == Plan::LookUpFails) {
                                        // The look-up prints its own error, and nullopt only tells
                                        // the runner to stop. The test expects this message
                                        // exactly once, so the runner must add none of its own,
                                        // yet still close the manager.
                                        out::ReportError("查找失败", vopa::verror::Error::Plain("没有它"));
                                        return std::nullopt;
                                      }
                                      // Handed back before anything is applied, hence apply holds
                                      // its own copy of plan. The texts serve different outputs:
                                      // progress and failure are printed, while subject is the
                                      // stem of the audit detail, so 做[x] becomes 做[x]成功！ or
                                      // 做[x]失败！[boom].
                                      return Change{
                                          .progress = "正在做...\n",
                                          .module = "模块",
                                          .category = "类别",
                                          .action = "动作",
                                          .target = "x",
                                          .subject = "做[x]",
                                          .failure = "做事失败",
                                          .apply = [plan]() -> Status {
                                            // Counted ahead of the failure, so a change that was
                                            // tried and failed shows applied 1 and reported 0.
                                            ++counts.applied;
                                            if (plan == Plan::ApplyFails) return FailText("boom");
                                            return {};
                                          },
                                          .report = [] {
                                            ++counts.reported;
                                            out::Ok("做好了!\n", {{"name", "x"}});
                                          },
                                      };
                                    });
  const int status = out::Finish();
  return {::testing::internal::GetCapturedStdout(), status};
}

}  // namespace

TEST(RunChange, EveryWayOutPrintsOnceAuditsWhatRanAndClosesWhatItOpened) {
  TempDir tmp;
  vopa::vconfig::Config cfg;
  cfg.Database.DBPath = tmp / "v.db";
  const struct {
    const char* name;
    std::string refusal;
    Opener open;
    Plan plan;
    std::string text;
    int opened, applied, reported;
    std::optional<std::string> row;  // "<result> <detail>" of the audit row written, if any
  } cases[] = {
      {"refused", "Name: 格式不正确", opens, Plan::Apply, "错误: Name: 格式不正确\n", 0, 0, 0, std::nullopt},
      {"no manager", "", cannotOpen, Plan::Apply, "错误: 初始化测试管理器失败: db gone\n", 0, 0, 0, std::nullopt},
      {"look-up fails", "", opens, Plan::LookUpFails, "错误: 查找失败: 没有它\n", 1, 0, 0, std::nullopt},
      {"change fails", "", opens, Plan::ApplyFails, "正在做...\n错误: 做事失败: boom\n", 1, 1, 0,
       "失败 做[x]失败！[boom]"},
      {"change done", "", opens, Plan::Apply, "正在做...\n做好了!\n", 1, 1, 1, "成功 做[x]成功！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a database makes Total count this case's rows alone. For a case that writes
    // no row, List must still succeed, with a total of 0.
    std::filesystem::remove(cfg.Database.DBPath);
    const Ran r = run(cfg, c.refusal, c.open, c.plan);
    EXPECT_EQ(r.stdoutText, c.text);
    // RunChange leaves the exit status at 0 in text mode even when the change was refused or
    // failed; in JSON mode a failed look-up or apply gives 1, as the next test checks.
    EXPECT_EQ(r.status, 0);  // text mode
    EXPECT_EQ(counts.opened, c.opened);
    EXPECT_EQ(counts.closed, c.opened);
    EXPECT_EQ(counts.applied, c.applied);
    EXPECT_EQ(counts.reported, c.reported);
    auto rows = vopa::audit::List(cfg.DBPath(), {});
    ASSERT_TRUE(rows) << rows.error().text();
    if (!c.row) {
      EXPECT_EQ(rows->Total, 0);
      continue;
    }
    ASSERT_EQ(rows->Total, 1);
    const auto& row = rows->Items.at(0);
    EXPECT_EQ(row.Result + " " + row.Detail, *c.row);
    EXPECT_EQ(row.Module + "/" + row.Category + "/" + row.Action + "/" + row.Target, "模块/类别/动作/x");
  }
}

// In JSON mode the progress line leaves standard output, which then holds
// exactly one document whatever the outcome.
TEST(RunChange, JsonModePrintsOneDocument) {
  TempDir tmp;
  vopa::vconfig::Config cfg;
  cfg.Database.DBPath = tmp / "v.db";
  for (Plan plan : {Plan::Apply, Plan::ApplyFails, Plan::LookUpFails}) {
    const Ran r = run(cfg, "", opens, plan, /*json=*/true);
    const auto doc = nlohmann::json::parse(r.stdoutText);  // throws on a second document
    EXPECT_EQ(doc.at("ok"), plan == Plan::Apply) << r.stdoutText;
    EXPECT_EQ(r.status, plan == Plan::Apply ? 0 : 1);
  }
}

namespace {

enum class Sweeping { NoManager, Stops, StopsInItsOwnWords, Finishes };

Ran sweep(const vopa::vconfig::Config& cfg, Sweeping how) {
  return captured("sweep", [&] {
    vopa::cmd::RunSweep<FakeManager>(cfg, "sweep", how == Sweeping::NoManager ? cannotOpen : opens, "测试",
                                     [&](FakeManager&) {
                                       return vopa::cmd::Sweep{
                                           .progress = "开始...\n",
                                           .module = "模块",
                                           .category = "类别",
                                           .action = "全部做",
                                           .target = "全部",
                                           .failure = "做事失败",
                                           .run = [how]() -> Status {
                                             ++counts.applied;
                                             if (how == Sweeping::Stops || how == Sweeping::StopsInItsOwnWords)
                                               return FailText("boom");
                                             return {};
                                           },
                                           .finished =
                                               [] {
                                                 // Rows for the runner to write once the sweep has
                                                 // finished. They go in as a then b, and since the
                                                 // log lists the newest first, the test expects b
                                                 // before a.
                                                 return std::vector<vopa::audit::Row>{
                                                     {"", "模块", "类别", "留下", "a", "a 留下了", "成功"},
                                                     {"", "模块", "类别", "留下", "b", "b 留下了", "成功"}};
                                               },
                                           .report = [] {
                                             ++counts.reported;
                                             out::Ok("做完了!\n");
                                           },
                                           .stopped = how != Sweeping::StopsInItsOwnWords
                                                          ? std::function<void(const vopa::Error&)>{}
                                                          : [&cfg](const vopa::Error& e) {
                                                              // This callback writes both the row and the message
                                                              // itself, and the test expects nothing besides them,
                                                              // so the runner must add neither when stopped is
                                                              // set. With the empty std::function it falls back on
                                                              // failure, which then gives 做事失败: boom as printed
                                                              // error and as row detail.
                                                              vopa::audit::RecordBestEffort(
                                                                  cfg.DBPath(), "", "模块", "类别", "应用", "文件",
                                                                  "应用[文件]失败！[" + e.text() + "]", "失败");
                                                              out::ReportError("应用失败", e);
                                                            },
                                       };
                                     });
  });
}

}  // namespace

// A sweep fails the process whenever it did not reach its end; only a stop
// writes its own row, a finished one the rows it hands back.
TEST(RunSweep, AStopAloneWritesTheSweepsRowAndFailsTheProcess) {
  TempDir tmp;
  vopa::vconfig::Config cfg;
  cfg.Database.DBPath = tmp / "v.db";
  const struct {
    Sweeping how;
    std::string text;
    int status, opened, reported;
    std::vector<std::string> rows;  // "<action> <target> <result> <detail>", newest first
  } cases[] = {
      {Sweeping::NoManager, "错误: 初始化测试管理器失败: db gone\n", 1, 0, 0, {}},
      {Sweeping::Stops, "开始...\n错误: 做事失败: boom\n", 1, 1, 0, {"全部做 全部 失败 做事失败: boom"}},
      {Sweeping::StopsInItsOwnWords, "开始...\n错误: 应用失败: boom\n", 1, 1, 0, {"应用 文件 失败 应用[文件]失败！[boom]"}},
      {Sweeping::Finishes, "开始...\n做完了!\n", 0, 1, 1, {"留下 b 成功 b 留下了", "留下 a 成功 a 留下了"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(cfg.Database.DBPath);
    const Ran r = sweep(cfg, c.how);
    EXPECT_EQ(r.stdoutText, c.text);
    // Unlike RunChange, a sweep that stops gives status 1 in text mode as well, even when no
    // manager could be opened.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(counts.opened, c.opened);
    EXPECT_EQ(counts.closed, c.opened);
    EXPECT_EQ(counts.reported, c.reported);
    auto rows = vopa::audit::List(cfg.DBPath(), {});
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<std::string> got;
    for (const auto& row : rows->Items) got.push_back(row.Action + " " + row.Target + " " + row.Result + " " + row.Detail);
    EXPECT_EQ(got, c.rows);
  }
}

namespace {

enum class Look { CannotTell, Refused, InStep, WouldChange };

// Drives RunPreview with an int as the thing looked up, the number of changes ahead. The callbacks
// find it, give a refusal text (empty for none), render it and tell whether it means a change: 3
// prints 将更改 3 个 and ends with 2, 0 prints 将更改 0 个 and ends with 0.
Ran preview(const vopa::vconfig::Config& cfg, Look how) {
  return captured("thing make", [&] {
    vopa::cmd::RunPreview<FakeManager, int>(
        cfg, opens, "测试", "预览失败",
        [how](FakeManager&) -> Result<int> {
          if (how == Look::CannotTell) return FailText("看不清");
          // Refused finds 0 just as InStep does, so its status of 1 can only come from the refusal
          // text.
          return how == Look::WouldChange ? 3 : 0;
        },
        [how](const int&) { return std::string(how == Look::Refused ? "Name: 格式不正确" : ""); },
        [](FakeManager&, const int& n) -> out::Rendered {
          ++counts.reported;
          // Both renderings copy n, because they are returned and called after this callback has
          // ended.
          return {.text = [n] { return "将更改 " + std::to_string(n) + " 个\n"; },
                  .json = [n] { return out::Json{{"changes", n}}; }};
        },
        [](const int& n) { return n > 0; });
  });
}

}  // namespace

// A preview tells by its exit status (0 in step, 2 a change ahead, 1 cannot
// tell or refused), writes no row, and never makes the database it looks at.
TEST(RunPreview, ExitStatusTellsAndNothingIsWritten) {
  TempDir tmp;
  vopa::vconfig::Config cfg;
  cfg.Database.DBPath = tmp / "v.db";
  {
    // No database exists yet. InStep would otherwise end with 0, so the error and status 1 come
    // from the absent file alone, and the opener must not have been reached.
    const Ran r = preview(cfg, Look::InStep);
    EXPECT_EQ(r.stdoutText.rfind("错误: 预览失败: ", 0), 0u) << r.stdoutText;
    EXPECT_NE(r.stdoutText.find(cfg.DBPath()), std::string::npos) << r.stdoutText;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(counts.opened, 0);
    EXPECT_FALSE(std::filesystem::exists(cfg.DBPath())) << "a look must not make the database";
  }
  // Writes the first row and thereby makes the database, so the previews below get as far as the
  // opener. This row is also the one that Total must still count afterwards.
  ASSERT_TRUE(vopa::audit::Record(cfg.DBPath(), "", "模块", "类别", "动作", "x", "", "成功"));
  const struct {
    Look how;
    std::string text;
    int status, reported;
  } cases[] = {
      {Look::CannotTell, "错误: 预览失败: 看不清\n", 1, 0},
      {Look::Refused, "错误: Name: 格式不正确\n", 1, 0},
      {Look::InStep, "将更改 0 个\n", 0, 1},
      {Look::WouldChange, "将更改 3 个\n", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Ran r = preview(cfg, c.how);
    EXPECT_EQ(r.stdoutText, c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(counts.opened, 1);
    EXPECT_EQ(counts.closed, 1);
    EXPECT_EQ(counts.reported, c.reported);
    auto rows = vopa::audit::List(cfg.DBPath(), {});
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->Total, 1) << "a preview writes no row";
  }
}
