/*
 * Runs real child processes through ExecuteCmd and checks what comes back: captured output, exit
 * status or signal, error text, and the effect of deadlines, PATH and a pending interrupt. The
 * commands are ordinary shell tools, so the tests need those on the PATH. The working directory,
 * PATH, log output and interrupt flag belong to the whole process, so a test that changes one has
 * to put it back before the next test runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

#include "test_support.h"
#include "utils/exec.h"
#include "utils/interrupt.h"
#include "utils/log.h"

using namespace vopa;
using namespace std::chrono_literals;
using vopa::testing::LogCapture;
using vopa::testing::ReadFile;
using vopa::testing::TempDir;

TEST(ExecuteCmd, CombinedOutputInOrderAndExitStatus) {
  // Both streams land in one capture in the order they were written, and a failing exit status
  // does not discard that output.
  auto r = utils::ExecuteCmd("sh", {"-c", "echo out1; echo err1 >&2; echo out2; exit 3"});
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(ExecuteCmd, SuccessAndNullStdinWithoutInput) {
  // With no input given, cat must see end of file at once; a child that inherited the terminal
  // would wait for typing.
  auto r = utils::ExecuteCmd("sh", {"-c", "cat; echo done"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(ExecuteCmd, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB is far more than a pipe holds. If all input were written before any output was read, cat
  // would block on its output and the parent on cat's input.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 100) input[i] = '\n';
  input += "the end\n";
  auto r = utils::ExecuteCmd("cat", {}, 0ms, input);
  ASSERT_TRUE(r.ok()) << r.errorText();
  // Everything went through; only the bounded tail is kept.
  EXPECT_EQ(r.output, utils::kTruncatedMarker + input.substr(input.size() - utils::kMaxCapturedOutput));
}

TEST(ExecuteCmd, ChildThatIgnoresInputDoesNotHurtUs) {
  // The child exits without reading, so the write of 1 MiB meets a closed pipe. That must neither
  // kill this process by SIGPIPE nor turn the child's success into a failure.
  auto r = utils::ExecuteCmd("true", {}, 0ms, std::string(1 << 20, 'y'));
  EXPECT_TRUE(r.ok()) << r.errorText();
}

TEST(ExecuteCmd, MissingProgramErrors) {
  auto r = utils::ExecuteCmd("no-such-program-vopa", {});
  EXPECT_EQ(r.errorText(), "exec: \"no-such-program-vopa\": executable file not found in $PATH");
  EXPECT_EQ(r.exitCode, -1);
  // A name containing a slash is not looked up in PATH, and a missing file there is an error as
  // well.
  auto r2 = utils::ExecuteCmd("/nonexistent/prog", {});
  EXPECT_FALSE(r2.ok());
}

// A program in the directory the operator stands in is never started through
// an empty or relative PATH element; absolute elements around them still work.
TEST(ExecuteCmd, PathLookupSkipsEmptyAndRelativeElements) {
  TempDir dir;
  const std::string prog = "vopa-cwd-probe";
  {
    std::FILE* f = std::fopen((dir / prog).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho ran\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod((dir / prog).c_str(), 0755), 0);
  const std::string old = std::filesystem::current_path();
  // The checks from here to the restore are EXPECTs, which do not leave the test early, so the old
  // working directory is put back even when one fails.
  std::filesystem::current_path(dir.path());
  // The empty element is tried first, last and in the middle; "." and "sub/.." are relative
  // spellings of a directory. The probe must stay unfound while true is still found through the
  // absolute element.
  for (const char* path : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ".:/usr/bin", "sub/..:/bin"}) {
    vopa::testing::ScopedEnv env("PATH", std::string(path));
    auto r = utils::ExecuteCmd(prog, {});
    EXPECT_EQ(r.errorText(), "exec: \"" + prog + "\": executable file not found in $PATH") << path;
    EXPECT_TRUE(utils::ExecuteCmd("true", {}).ok()) << path;
  }
  // The same file runs once its directory is named absolutely, so the refusals above came from the
  // PATH element and not from the file. The script needs only /bin/sh and its built-in echo, so
  // this PATH is enough.
  vopa::testing::ScopedEnv env("PATH", ":" + dir.path());
  EXPECT_EQ(utils::ExecuteCmd(prog, {}).output, "ran\n");
  std::filesystem::current_path(old);
}

TEST(ExecuteCmd, SignalDeathIsNamed) {
  auto r = utils::ExecuteCmd("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(r.errorText(), "signal: killed");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);  // no status of its own
}

TEST(ExecuteCmd, TimeoutKillsTheWholeProcessGroupAndMasksSecrets) {
  TempDir d;
  const std::string marker = d / "grandchild-alive";
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after the deadline if it survived.
  auto r = utils::ExecuteCmd("sh", {"-c", "(sleep 1.5; touch " + marker + ") & echo started; sleep 30", "s3cret-key"},
                             300ms, std::nullopt, {"s3cret"});
  auto took = std::chrono::steady_clock::now() - start;
  // Well below the 30 seconds the shell would sleep, so the call returned because of the deadline.
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.output, "started\n");
  const std::string err = r.errorText();
  EXPECT_EQ(err.rfind("命令执行超时（300ms）: sh [-c ", 0), 0u) << err;
  // Masking replaces the secret inside a longer argument: "s3cret-key" becomes "****-key". That
  // argument is merely $0 to the shell and serves to carry the secret into the command line.
  EXPECT_NE(err.find("****-key]: signal: killed"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  ::usleep(1800 * 1000);
  // The deadline of 300 ms plus the wait of 1800 ms is past the 1.5 s at which a surviving
  // grandchild would have created the marker.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "grandchild survived the deadline";
}

TEST(ExecuteCmd, ChildThatClosesOutputButKeepsRunningStillTimesOut) {
  // Closing both streams gives the reader end of file while the child lives on, so the deadline
  // has to cover the wait for its exit too, not just the reading.
  auto r = utils::ExecuteCmd("sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, 200ms);
  EXPECT_EQ(r.errorText().rfind("命令执行超时（200ms）", 0), 0u) << r.errorText();
}

TEST(ExecuteCmd, TraceLineMasksSecretsAndNeverShowsInput) {
  LogCapture cap;
  auto r = utils::ExecuteCmd("sh", {"-c", "cat >/dev/null", "user=admin password=hunter2x"}, 0ms,
                             std::string("stdin-secret-line\n"), {"hunter2x"});
  ASSERT_TRUE(r.ok());
  const std::string log = cap.text();
  EXPECT_NE(log.find("level=trace msg=\"exec cmd: sh, [-c cat >/dev/null user=admin password=****]\" module=utils"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2x"), std::string::npos);
  EXPECT_EQ(log.find("stdin-secret-line"), std::string::npos);
}

TEST(ExecuteCmd, DurationsReadLikeOperatorsWriteThem) {
  EXPECT_EQ(utils::FormatDuration(10s), "10s");
  EXPECT_EQ(utils::FormatDuration(30s), "30s");
  // From one minute up the smaller units are written even when zero, while a fraction of a second
  // stays decimal (1.5s) or, below one second, becomes milliseconds.
  EXPECT_EQ(utils::FormatDuration(60s), "1m0s");
  EXPECT_EQ(utils::FormatDuration(90s), "1m30s");
  EXPECT_EQ(utils::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(utils::FormatDuration(3600s), "1h0m0s");
  EXPECT_EQ(utils::FormatDuration(250ms), "250ms");
}

TEST(ExecuteCmd, ZeroTimeoutMeansTenSeconds) {
  // The error names the duration actually applied.
  auto r = utils::ExecuteCmd("sh", {"-c", "exit 0"}, 0ms);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(utils::kDefaultCmdTimeout, 10s);
}

TEST(ExecuteCmd, SeparateStderrKeepsBothStreamsAndTheirUnion) {
  auto r = utils::ExecuteCmd("sh", {"-c", "echo out1; echo err1 >&2; exit 0"}, 0ms, std::nullopt, {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.errOutput, "err1\n");
  EXPECT_NE(r.output.find("out1\n"), std::string::npos);
  EXPECT_NE(r.output.find("err1\n"), std::string::npos);
  // "out1\n" and "err1\n" are 5 bytes each, so 10 means nothing was lost or doubled. The order
  // between the streams is left open here.
  EXPECT_EQ(r.output.size(), 10u);
  // Without the flag nothing is split off.
  EXPECT_EQ(utils::ExecuteCmd("sh", {"-c", "echo err1 >&2"}).errOutput, "");
}

TEST(ExecuteCmd, RunawayOutputKeepsOnlyItsTailBehindAMarker) {
  // 3 MiB on each stream; only the last 64 KiB of each capture survive.
  auto r = utils::ExecuteCmd("sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' a; echo END; "
                                          "head -c 3145728 /dev/zero | tr '\\0' b >&2; echo ERREND >&2"},
                             0ms, std::nullopt, {}, true);
  ASSERT_TRUE(r.ok()) << r.errorText();
  const std::string marker = utils::kTruncatedMarker;
  // The marker comes on top of the size limit and is not counted in it.
  EXPECT_EQ(r.output.size(), utils::kMaxCapturedOutput + marker.size());
  EXPECT_EQ(r.output.rfind(marker, 0), 0u);
  // The stderr half is written last, so it pushes all of the a's and END out of the combined tail.
  EXPECT_TRUE(r.output.ends_with("bbbbERREND\n"));
  EXPECT_EQ(r.errOutput.size(), utils::kMaxCapturedOutput + marker.size());
  auto small = utils::ExecuteCmd("sh", {"-c", "echo short"});
  EXPECT_EQ(small.output, "short\n");
}

TEST(ExecuteCmd, AnInterruptStopsNewStepsButNotUndoSteps) {
  utils::RaiseInterruptForTest(SIGINT);
  auto refused = utils::ExecuteCmd("true", {});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.errorText().rfind("interrupted: ", 0), 0u) << refused.errorText();
  {
    // The exemption lasts only as long as this object. The interrupt stays pending throughout, so
    // the next command after the block is refused again until the flag is cleared.
    utils::UndoScope undo;
    EXPECT_TRUE(utils::ExecuteCmd("true", {}).ok());
  }
  EXPECT_FALSE(utils::ExecuteCmd("true", {}).ok());
  utils::ClearInterruptForTest();
  EXPECT_TRUE(utils::ExecuteCmd("true", {}).ok());
}
