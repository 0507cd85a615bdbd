#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/exec.h"
#include "utils/interrupt.h"
#include "utils/parallel.h"

using namespace vopa;
using namespace std::chrono_literals;

TEST(ForEachConcurrently, EveryIndexOnceAndNeverMoreWorkersThanAsked) {
  struct Case {
    size_t n, workers, expectPeakAtMost;
  };
  for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{7, 1, 1}, Case{7, 0, 1}, Case{9, 3, 3}, Case{3, 8, 3}}) {
    std::mutex m;
    std::multiset<size_t> seen;
    std::atomic<int> running{0}, peak{0};
    utils::ForEachConcurrently(c.n, c.workers, [&](size_t i) {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      std::lock_guard lock(m);
      seen.insert(i);
    });
    std::multiset<size_t> want;
    for (size_t i = 0; i < c.n; ++i) want.insert(i);
    EXPECT_EQ(seen, want) << "n=" << c.n << " workers=" << c.workers;
    EXPECT_LE(static_cast<size_t>(peak.load()), c.expectPeakAtMost) << "n=" << c.n << " workers=" << c.workers;
  }
}

TEST(ForEachConcurrently, SlowRunsOverlap) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<utils::CmdResult> res(4);
  utils::ForEachConcurrently(res.size(), 4, [&](size_t i) { res[i] = utils::ExecuteCmd("sleep", {"0.5"}); });
  for (const auto& r : res) EXPECT_TRUE(r.ok()) << r.errorText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Runs on several threads at once, some children leaving their input unread:
// each result is its own, and no write into a closed pipe kills the process
// (one run must not restore SIGPIPE's default under another).
TEST(ExecuteCmdConcurrently, ResultsStayApartAndSigpipeStaysHarmless) {
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  const std::string big(1 << 20, 'y');
  std::vector<utils::CmdResult> res(48);
  utils::ForEachConcurrently(res.size(), 8, [&](size_t i) {
    if (i % 2)
      res[i] = utils::ExecuteCmd("true", {}, 0ms, big);
    else
      res[i] = utils::ExecuteCmd("cat", {}, 0ms, "line " + std::to_string(i) + "\n");
  });
  for (size_t i = 0; i < res.size(); ++i) {
    EXPECT_TRUE(res[i].ok()) << i << ": " << res[i].errorText();
    EXPECT_EQ(res[i].output, i % 2 ? "" : "line " + std::to_string(i) + "\n");
  }
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// An undo scope belongs to its thread: a worker started after an interrupt
// does not run its step because the main thread is undoing.
TEST(ExecuteCmdConcurrently, AnUndoScopeDoesNotLetOtherThreadsRun) {
  utils::RaiseInterruptForTest(SIGTERM);
  utils::UndoScope undo;
  utils::CmdResult worker;
  std::thread([&] { worker = utils::ExecuteCmd("true", {}); }).join();
  EXPECT_FALSE(worker.ok());
  EXPECT_TRUE(utils::ExecuteCmd("true", {}).ok());
  utils::ClearInterruptForTest();
}
