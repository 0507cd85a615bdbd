// The target-shell channel: the scripts, the lock test, masking, and the
// already-exists test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "utils/interrupt.h"

#include "fake_tools.h"
#include "vdisk/targetshell.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::vdisk::testing::FakeTools;
using vopa::vdisk::testing::Line;

namespace {

const std::string T = "iqn.2024-01.com.x:t";
const std::string I = "iqn.1994-05.com.example:host1";

// One line each: with a `cd` line first, a missing path would leave the
// command to run wherever the stock shell stands.
TEST(TargetCLIScripts, EveryScriptOfTheContract) {
  const std::pair<Script, std::string> cases[] = {
      {scripts::createBackstore("ulvo_vol_3"), "/backstores/block create name=ulvo_vol_3 dev=/dev/mapper/ulvo_vol_3\n"},
      {scripts::deleteBackstore("ulvo_vol_3"), "/backstores/block delete ulvo_vol_3\n"},
      {scripts::createTpgLun(T, "ulvo_vol_3", 3),
       "/iscsi/" + T + "/tpg1/luns create /backstores/block/ulvo_vol_3 lun=3 add_mapped_luns=false\n"},
      {scripts::deleteTpgLun(T, 3), "/iscsi/" + T + "/tpg1/luns delete 3\n"},
      {scripts::createTarget(T), "/iscsi create " + T + "\n"},
      {scripts::enableAuthentication(T), "/iscsi/" + T + "/tpg1 set attribute authentication=1\n"},
      {scripts::createAcl(T, I), "/iscsi/" + T + "/tpg1/acls create " + I + " add_mapped_luns=false\n"},
      {scripts::deleteAcl(T, I), "/iscsi/" + T + "/tpg1/acls delete " + I + "\n"},
      {scripts::setChap(T, I, "u'1", "p\\w"),
       "/iscsi/" + T + "/tpg1/acls/" + I + " set auth userid=u'1 password=p\\w\n"},
      {scripts::listAcl(T, I), "/iscsi/" + T + "/tpg1/acls/" + I + " ls\n"},
      {scripts::deleteMappedLun(T, I, 12), "/iscsi/" + T + "/tpg1/acls/" + I + " delete mapped_lun=12\n"},
      {scripts::createMappedLun(T, I, 12, 12),
       "/iscsi/" + T + "/tpg1/acls/" + I + " create mapped_lun=12 tpg_lun_or_backstore=12\n"},
      {scripts::createMappedLun(T, I, 0, 300),
       "/iscsi/" + T + "/tpg1/acls/" + I + " create mapped_lun=0 tpg_lun_or_backstore=300\n"},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(Line(script), want);
}

TEST(TargetCLI, ScriptGoesOnStdinAndOutputComesBack) {
  FakeTools fakes;
  fakes.tool("targetcli", "echo \"got $# args\"; echo 'Parameter userid is now.'");
  // Quotes and backslashes reach the shell exactly as given.
  auto res = executeTargetCLI(scripts::setChap(T, I, "us'er", "pa\\ss\"w"));
  ASSERT_TRUE(res.ok()) << res.errorText();
  EXPECT_EQ(res.output, "got 0 args\nParameter userid is now.\n");
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].input, Line(scripts::setChap(T, I, "us'er", "pa\\ss\"w")));

  fakes.tool("targetcli", "echo 'No such path /iscsi/x'; exit 2");
  res = executeTargetCLI(scripts::createTarget(T));
  EXPECT_EQ(res.errorText(), "exit status 2");
  EXPECT_EQ(res.output, "No such path /iscsi/x\n");
}

// The stock shell logs a failed line on standard error and exits 0; a strict
// one exits non-zero. Both are failures; output keeps both streams in order.
TEST(TargetCLI, FailedLineOfEitherShellIsAFailure) {
  FakeTools fakes;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
    std::string output;
  } cases[] = {
      {"stock shell, failed line", "echo '/> '; echo 'No such path /iscsi/x' >&2; echo 'saved'; exit 0",
       "targetcli: No such path /iscsi/x", "/> \nNo such path /iscsi/x\nsaved\n"},
      {"stock shell, two failed lines", "echo 'a' >&2; echo ' b ' >&2", "targetcli: a; b", "a\n b \n"},
      {"strict shell", "echo 'No such path /iscsi/x' >&2; exit 1", "exit status 1", "No such path /iscsi/x\n"},
      {"missing D-Bus", "echo 'g-io-error-quark: Could not connect' >&2; exit 255", "exit status 255",
       "g-io-error-quark: Could not connect\n"},
      {"warnings and info on stdout only", "echo 'Warning: TPG LUN 1 already mapped'; echo 'Created LUN 1.'", "",
       "Warning: TPG LUN 1 already mapped\nCreated LUN 1.\n"},
      {"blank stderr", "printf '\\n' >&2; echo ok", "", "\nok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.tool("targetcli", c.body);
    auto res = executeTargetCLI(scripts::createTarget(T));
    EXPECT_EQ(res.errorText(), c.error);
    // Two pipes: the order between them is the order read, so only lines.
    for (size_t pos = 0, nl; (nl = c.output.find('\n', pos)) != std::string::npos; pos = nl + 1)
      EXPECT_NE(res.output.find(c.output.substr(pos, nl - pos + 1)), std::string::npos) << res.output;
    EXPECT_EQ(res.output.size(), c.output.size());
  }
}

TEST(TargetCLI, BatchSendsSelfContainedLinesWithATimeGrowingWithThem) {
  FakeTools fakes;
  std::vector<Script> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(scripts::createMappedLun(T, I, i, i));
  batch.push_back(scripts::setChap(T, I, "u", "pw-secret"));
  fakes.tool("targetcli", "printf '%s\\n' \"$in\" >&2");
  auto res = executeTargetCLIBatch(batch, {"pw-secret"});
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  // No `cd`: a line whose path is missing must not run its command wherever
  // the shell happens to be.
  const std::string acl = "/iscsi/" + T + "/tpg1/acls/" + I;
  EXPECT_EQ(calls[0].input, acl + " create mapped_lun=0 tpg_lun_or_backstore=0\n" + acl +
                                " create mapped_lun=1 tpg_lun_or_backstore=1\n" + acl +
                                " create mapped_lun=2 tpg_lun_or_backstore=2\n" + acl +
                                " set auth userid=u password=pw-secret\n");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.output.find("pw-secret"), std::string::npos);
  EXPECT_EQ(res.errorText().find("pw-secret"), std::string::npos);
}

// The batch applier goes through the same channel: the same lines
// on standard input, a failed line on standard error is a failed run named
// after the program, passwords masked, and a busy lock starts nothing.
TEST(TargetCLI, BatchApplierSharesTheChannel) {
  FakeTools fakes;
  const std::string applier = fakes.dir() / "vopa-lio-batch";
  const std::vector<Script> batch{scripts::createAcl(T, I), scripts::setChap(T, I, "u", "pw-secret")};
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    int exitCode;
  } cases[] = {
      {"applied", "echo 'Created Node ACL'", "", 0},
      {"failed line, echoing its input", "echo 'No such path /iscsi/x' >&2; printf '%s\\n' \"$in\"",
       "vopa-lio-batch: No such path /iscsi/x", 0},
      {"unavailable", "echo 'rtslib_fb cannot be imported' >&2; exit 3", "exit status 3", kApplierUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.tool("vopa-lio-batch", c.body);
    fakes.clearCalls();
    auto res = executeBatchApplier(applier, batch, {"pw-secret"});
    EXPECT_EQ(res.errorText(), c.error);
    EXPECT_EQ(res.exitCode, c.exitCode);
    EXPECT_EQ(res.output.find("pw-secret"), std::string::npos) << res.output;
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].prog, "vopa-lio-batch");
    EXPECT_TRUE(calls[0].args.empty());
    EXPECT_EQ(calls[0].input, Line(batch[0]) + Line(batch[1]));
  }
  fakes.clearCalls();
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto busy = executeBatchApplier(applier, batch);
  ::close(fd);
  EXPECT_EQ(busy.errorText(), "命令执行失败,targetcli 正在被占用,请稍后重试");
  EXPECT_TRUE(fakes.calls().empty());
}

// A large appliance lists more than the 64 KiB other runs keep: the tree is
// read whole, its top included.
TEST(TargetCLI, ListingIsReadWhole) {
  FakeTools fakes;
  // One padding, made once: a fork per line made the fake itself outlast the time limit on a busy machine.
  fakes.tool("targetcli", "echo top; pad=$(printf '%060d' 0); i=0; while [ $i -lt 3000 ]; do "
                          "echo \"  | o- ulvo_vol_$i $pad\"; i=$((i+1)); done");
  auto res = listTargetCLI();
  ASSERT_TRUE(res.ok()) << res.errorText();
  EXPECT_GT(res.output.size(), utils::kMaxCapturedOutput);
  EXPECT_TRUE(res.output.starts_with("top\n"));
}

// Clean-up of this run's own work waits for a busy shell instead of giving up.
TEST(TargetCLI, UndoStepWaitsForTheLock) {
  FakeTools fakes;
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread releaser([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(fd);
  });
  EXPECT_FALSE(executeTargetCLI(scripts::deleteAcl(T, I)).ok());  // not an undo: busy at once
  utils::CmdResult res;
  {
    utils::UndoScope undo;
    res = executeTargetCLI(scripts::deleteAcl(T, I));
  }
  releaser.join();
  EXPECT_TRUE(res.ok()) << res.errorText();
  EXPECT_EQ(fakes.calls().size(), 1u);
}

TEST(TargetCLI, MissingLockFileIsCreatedAndLeftInPlace) {
  FakeTools fakes;
  mode_t old = ::umask(0);
  auto res = executeTargetCLI(scripts::createTarget(T));
  ::umask(old);
  ASSERT_TRUE(res.ok()) << res.errorText();
  struct stat st {};
  ASSERT_EQ(::stat(fakes.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(TargetCLI, LockIsOnlyTestedAndTheFileClosedAfterTheRun) {
  FakeTools fakes;
  // While the shell runs, nobody holds the lock, but our file is still open.
  fakes.tool("targetcli",
             "flock -n -x '" + fakes.lockPath() + "' true && echo free\n"
             "ls -l /proc/$PPID/fd | grep -q targetcli.lock && echo open");
  auto res = executeTargetCLI(scripts::createTarget(T));
  ASSERT_TRUE(res.ok()) << res.errorText();
  EXPECT_EQ(res.output, "free\nopen\n");
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), fakes.lockPath());
  }
}

// Another process holding the lock: nothing is started.
TEST(TargetCLI, BusyLockFailsAtOnceWithoutStartingTargetcli) {
  FakeTools fakes;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  auto res = executeTargetCLI(scripts::createTarget(T));
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.errorText(), "命令执行失败,targetcli 正在被占用,请稍后重试");
  EXPECT_EQ(res.status.error().Code(), 1015);
  EXPECT_EQ(res.output, "");
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_LT(took, std::chrono::seconds(1));

  // Released: the next script runs.
  EXPECT_TRUE(executeTargetCLI(scripts::createTarget(T)).ok());
  EXPECT_EQ(fakes.calls().size(), 1u);
}

TEST(TargetCLI, UnopenableLockFileRunsNothing) {
  FakeTools fakes;
  SetTargetCLILockPathForTest(fakes.dir() / "missing-dir/targetcli.lock");
  auto res = executeTargetCLI(scripts::createTarget(T));
  EXPECT_EQ(res.errorText(), "命令执行失败,打开 targetcli 锁文件失败: No such file or directory");
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(TargetCLI, SecretsAreMaskedInOutputErrorAndLog) {
  FakeTools fakes;
  const std::string pw = "S3cretChapPw";
  // A failing shell that echoes its script, as the real one echoes prompts.
  fakes.tool("targetcli", "printf '%s\\n' \"$in\"; exit 1");
  auto res = executeTargetCLI(scripts::setChap(T, I, "user", pw), {}, {pw});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.output.find(pw), std::string::npos);
  EXPECT_NE(res.output.find("password=****"), std::string::npos) << res.output;

  fakes.tool("targetcli", "sleep 5");
  res = executeTargetCLI(scripts::setChap(T, I, "user", pw), std::chrono::milliseconds(300), {pw});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.errorText().rfind("命令执行超时（300ms）: targetcli []", 0), 0u) << res.errorText();
  EXPECT_EQ(fakes.log().find(pw), std::string::npos);
}

}  // namespace
