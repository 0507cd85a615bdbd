// The targetcli channel: the scripts, the lock test, masking, and the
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

#include "fake_tools.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::vdisk::testing::FakeTools;

namespace {

const std::string T = "iqn.2024-01.com.x:t";
const std::string I = "iqn.1994-05.com.example:host1";

TEST(TargetCLIScripts, EveryScriptOfTheContract) {
  // Whole texts are compared, so the cd line, the argument order and the final newline are all
  // pinned. The setChap row has a quote and a backslash in its values and expects both to come
  // through unescaped.
  const std::pair<Script, std::string> cases[] = {
      {scripts::createBackstore("ulvo_vol_3"), "cd /backstores/block\ncreate name=ulvo_vol_3 dev=/dev/mapper/ulvo_vol_3\n"},
      {scripts::deleteBackstore("ulvo_vol_3"), "cd /backstores/block\ndelete ulvo_vol_3\n"},
      {scripts::createTpgLun(T, "ulvo_vol_3", 3),
       "cd /iscsi/" + T + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_3 lun=3 add_mapped_luns=false\n"},
      {scripts::deleteTpgLun(T, 3), "cd /iscsi/" + T + "/tpg1/luns\ndelete 3\n"},
      {scripts::createTarget(T), "cd /iscsi\ncreate " + T + "\n"},
      {scripts::enableAuthentication(T), "cd /iscsi/" + T + "/tpg1\nset attribute authentication=1\n"},
      {scripts::createAcl(T, I), "cd /iscsi/" + T + "/tpg1/acls\ncreate " + I + " add_mapped_luns=false\n"},
      {scripts::deleteAcl(T, I), "cd /iscsi/" + T + "/tpg1/acls\ndelete " + I + "\n"},
      {scripts::setChap(T, I, "u'1", "p\\w"),
       "cd /iscsi/" + T + "/tpg1/acls/" + I + "\nset auth userid=u'1 password=p\\w\n"},
      {scripts::listAcl(T, I), "cd /iscsi/" + T + "/tpg1/acls/" + I + "\nls\n"},
      {scripts::deleteMappedLun(T, I, 12), "cd /iscsi/" + T + "/tpg1/acls/" + I + "\ndelete mapped_lun=12\n"},
      {scripts::createMappedLun(T, I, 12),
       "cd /iscsi/" + T + "/tpg1/acls/" + I + "\ncreate mapped_lun=12 tpg_lun_or_backstore=12\n"},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(script.text(), want);
}

TEST(TargetCLI, ScriptGoesOnStdinAndOutputComesBack) {
  FakeTools fakes;
  // The body writes to both streams and exits 0. The expected output therefore shows that standard
  // error is captured along with standard output, and "got 0 args" that the script did not travel
  // on the command line.
  fakes.tool("targetcli", "echo \"got $# args\"; echo oops >&2");
  // Quotes and backslashes reach the shell exactly as given.
  auto res = executeTargetCLI(scripts::setChap(T, I, "us'er", "pa\\ss\"w"));
  ASSERT_TRUE(res.ok()) << res.errorText();
  EXPECT_EQ(res.output, "got 0 args\noops\n");
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].input, scripts::setChap(T, I, "us'er", "pa\\ss\"w").text());

  // On a non-zero exit the error text carries only the status; the shell's own message stays in
  // the output.
  fakes.tool("targetcli", "echo 'No such path /iscsi/x'; exit 2");
  res = executeTargetCLI(scripts::createTarget(T));
  EXPECT_EQ(res.errorText(), "exit status 2");
  EXPECT_EQ(res.output, "No such path /iscsi/x\n");
}

TEST(TargetCLI, MissingLockFileIsCreatedAndLeftInPlace) {
  FakeTools fakes;
  // With a umask of 0 the file mode is exactly what the channel asks for. Under a common umask of
  // 022, a request for 0666 would also end up as 0644 and pass unnoticed.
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
  // "free" needs a non-blocking exclusive flock to succeed during the run, and "open" needs the
  // lock file among the descriptors of the fake's parent process.
  EXPECT_EQ(res.output, "free\nopen\n");
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code overload does not throw for an entry that cannot be read as a link; it yields
    // an empty path, which differs from the lock path.
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), fakes.lockPath());
  }
}

// Another process holding the lock: nothing is started.
TEST(TargetCLI, BusyLockFailsAtOnceWithoutStartingTargetcli) {
  FakeTools fakes;
  // The pipe orders the two processes: the child writes its byte after flock returns, so the
  // parent's read keeps the run from starting before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The descriptor stays open on purpose, since closing it would drop the lock. The child then
    // pauses until it is killed and so never runs the rest of the test.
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

  // The checks come after the holder is killed and reaped, so a failed assertion leaves no process
  // behind, and its lock is gone before the second run below.
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.errorText(), "命令执行失败,targetcli 正在被占用,请稍后重试");
  EXPECT_EQ(res.status.error().Code(), 1015);
  EXPECT_EQ(res.output, "");
  EXPECT_TRUE(fakes.calls().empty());
  // The bound shows that a busy lock is reported at once rather than waited for.
  EXPECT_LT(took, std::chrono::seconds(1));

  // Released: the next script runs.
  EXPECT_TRUE(executeTargetCLI(scripts::createTarget(T)).ok());
  EXPECT_EQ(fakes.calls().size(), 1u);
}

TEST(TargetCLI, UnopenableLockFileRunsNothing) {
  FakeTools fakes;
  // The parent directory does not exist, so creating the lock file fails too, with ENOENT.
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
  // Finding the mask shows that the password was replaced in the echoed line, not that the line
  // was lost.
  EXPECT_NE(res.output.find("password=****"), std::string::npos) << res.output;

  // The fake sleeps far beyond the 300 ms limit, so this run ends by timeout and takes the other
  // error path.
  fakes.tool("targetcli", "sleep 5");
  res = executeTargetCLI(scripts::setChap(T, I, "user", pw), std::chrono::milliseconds(300), {pw});
  ASSERT_FALSE(res.ok());
  // Searching backwards from position 0 makes this a prefix test. The brackets are empty because
  // no arguments are passed.
  EXPECT_EQ(res.errorText().rfind("命令执行超时（300ms）: targetcli []", 0), 0u) << res.errorText();
  EXPECT_EQ(fakes.log().find(pw), std::string::npos);
}

TEST(TargetCLI, AlreadyExistsMarkers) {
  utils::CmdResult ok;
  utils::CmdResult failed;
  failed.status = FailText("exit status 1");
  // The marker sits only in the error text here, and its row has an empty output, so the status
  // has to be searched as well.
  utils::CmdResult failedCn;
  failedCn.status = FailText("对象已存在");
  struct Case {
    std::string output;
    const utils::CmdResult* res;
    bool want;
  };
  // The first two rows share one output and differ only in the result, so the text alone does not
  // decide. "FILE EXISTS" shows that case is ignored.
  const Case cases[] = {
      {"This Target already exists in configFS", &ok, false},  // no error: never
      {"This Target already exists in configFS", &failed, true},
      {"mkdir: FILE EXISTS", &failed, true},
      {"Storage object block/ulvo_vol_1 exists", &failed, true},
      {"errno EEXIST", &failed, true},
      {"Duplicate entry", &failed, true},
      {"重复", &failed, true},
      {"No such path /iscsi/x", &failed, false},
      {"", &failedCn, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isAlreadyExistsError(c.output, *c.res), c.want) << c.output;
}

}  // namespace
