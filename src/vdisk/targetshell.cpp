// The runs of the target shell, targetcli or the batch applier, and the lock
// test before each that keeps us from starting one while another process
// works.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "utils/applock.h"
#include "utils/interrupt.h"
#include "vconfig/config.h"
#include "vdisk/targetshell.h"

namespace vopa::vdisk {
namespace {

std::string& lockPath() {
  static std::string path = kTargetCLILock;
  return path;
}

utils::CmdResult lockFailure(std::string detail, verror::Kind kind = verror::Kind::Tool) {
  utils::CmdResult r;
  r.status = Fail(verror::ErrCommandExec.WrapMsg(std::move(detail)).As(kind));
  return r;
}

// Closes the lock file on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SetTargetCLILockPathForTest(const std::string& path) { lockPath() = path; }

namespace {

// The lock test of every run. Outside an undo step a busy lock fails at
// once; an undo step polls it for up to kUndoLockWait.
std::optional<utils::CmdResult> testLock(int fd) {
  auto got = utils::LockExclusive(fd, utils::InUndoScope() ? kUndoLockWait : utils::Duration::zero(),
                                  /*interruptible=*/false, std::chrono::milliseconds(50));
  if (!got) return lockFailure(fmt::format("检测 targetcli 锁状态失败: {}", std::strerror(got.error())));
  if (*got != utils::FlockWait::Locked) return lockFailure("targetcli 正在被占用,请稍后重试", verror::Kind::Busy);
  ::flock(fd, LOCK_UN);
  return std::nullopt;
}

// The time limit of one target-shell run; the built-in default until a
// manager sets the configured one.
utils::Duration& shellTimeoutSetting() {
  static utils::Duration timeout = std::chrono::seconds(vconfig::ISCSIConfig{}.TargetcliTimeout);
  return timeout;
}
utils::Duration shellTimeout() { return shellTimeoutSetting(); }

// Standard error, trimmed, its lines joined: what the stock shell logged.
std::string stderrText(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    std::string_view line(err.data() + pos, nl - pos);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (!line.empty()) out += (out.empty() ? "" : "; ") + std::string(line);
    pos = nl + 1;
  }
  return out;
}

// The program's name as its failure texts start: "targetcli: ...".
std::string shellName(const std::string& program) {
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// One run of a program that changes the target: targetcli, or the batch
// applier, which takes the same lock and reports a failed line the same way.
utils::CmdResult runShell(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<utils::Secret>& input, utils::Duration timeout,
                          const utils::Secrets& secrets, size_t maxOutput = utils::kMaxCapturedOutput) {
  if (timeout <= utils::Duration::zero()) timeout = shellTimeout();
  FdCloser lock{::open(lockPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) return lockFailure(fmt::format("打开 targetcli 锁文件失败: {}", std::strerror(errno)));
  // A test only: another process may be working in the target shell; we hold
  // nothing while our own script runs.
  if (auto busy = testLock(lock.fd)) return std::move(*busy);

  utils::CmdResult res =
      utils::ExecuteCmd(program, args, timeout, input, secrets, /*separateStderr=*/true, maxOutput);
  // The stock shell logs a failed line on standard error and exits 0 all the
  // same; a shell that exits non-zero keeps its own run error.
  if (res.ok()) {
    if (std::string err = stderrText(res.errOutput); !err.empty())
      res.status = FailText(fmt::format("{}: {}", shellName(program), err));
  }
  // The shell may echo its input; a password must not travel on in the output
  // or the error text the callers quote.
  if (!secrets.empty()) {
    res.output = utils::MaskSecrets(std::move(res.output), secrets);
    res.errOutput = utils::MaskSecrets(std::move(res.errOutput), secrets);
    if (!res.ok()) {
      std::string masked = utils::MaskSecrets(res.status.error().text(), secrets);
      if (masked != res.status.error().text()) res.status = FailText(std::move(masked));
    }
  }
  return res;
}

utils::Secret batchText(const std::vector<Script>& batch) {
  utils::Secret text;
  for (const Script& s : batch) text += s.text().view();
  return text;
}

// Each line is a configfs operation; the start-up and the save at the end
// are paid once.
utils::Duration batchTimeout(const std::vector<Script>& batch) {
  return shellTimeout() + std::chrono::milliseconds(250) * batch.size();
}

}  // namespace

void SetShellTimeout(utils::Duration timeout) { shellTimeoutSetting() = timeout; }

utils::CmdResult executeTargetCLI(const Script& script, utils::Duration timeout,
                                  const utils::Secrets& secrets) {
  return runShell("targetcli", {}, script.text(), timeout, secrets);
}

utils::CmdResult executeTargetCLIBatch(const std::vector<Script>& batch, const utils::Secrets& secrets) {
  return runShell("targetcli", {}, batchText(batch), batchTimeout(batch), secrets);
}

utils::CmdResult executeBatchApplier(const std::string& program, const std::vector<Script>& batch,
                                     const utils::Secrets& secrets) {
  return runShell(program, {}, batchText(batch), batchTimeout(batch), secrets);
}

utils::CmdResult listTargetCLI() {
  // The whole tree is read, not its last 64 KiB: a large appliance lists
  // more, and a tree without its top would look like a wiped target.
  utils::CmdResult res =
      runShell("targetcli", {"ls", "/"}, std::nullopt, utils::Duration::zero(), {}, kMaxListingOutput);
  if (res.ok() && res.output.starts_with(utils::kTruncatedMarker))
    res.status = FailText(fmt::format("targetcli ls / 的输出超过 {} MiB", kMaxListingOutput >> 20));
  return res;
}

}  // namespace vopa::vdisk
