/*
 * Lets one process at a time change the appliance, by an exclusive flock on a file that stays in
 * place afterwards. Acquire polls for the lock and then writes a line naming the holder, which a
 * command that times out quotes in its error. The destructor clears that line and drops the lock;
 * a per-process list of locked descriptors lets HeldHere answer without trying the lock.
 */
#include "utils/applock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "utils/interrupt.h"
#include "utils/text.h"

namespace vopa::utils {
namespace {

// What the holder wrote, on one line and bounded; empty when unknown.
std::string holderOf(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

}  // namespace

// Tries at least once, even with a zero wait. The deadline is tested only after a failed try, so
// the wait can overrun by about one poll: wait 1000 ms and poll 300 ms give tries near 0, 300,
// 600, 900 and 1200 ms.
std::expected<FlockWait, int> LockExclusive(int fd, Duration wait, bool interruptible, Duration poll) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FlockWait::Locked;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
    if (interruptible && Interrupted()) return FlockWait::Interrupted;
    if (std::chrono::steady_clock::now() >= deadline) return FlockWait::TimedOut;
    std::this_thread::sleep_for(poll);
  }
}

namespace {
// The descriptors of the locks this process holds.
std::vector<int>& heldHere() {
  static std::vector<int> fds;
  return fds;
}
}  // namespace

ApplianceLock::~ApplianceLock() {
  if (fd_ < 0) return;
  // Taken off the list before the close: the system may reuse the number for another file.
  std::erase(heldHere(), fd_);
  // The next holder overwrites it anyway; a stale line would only mislead.
  if (held_) (void)::ftruncate(fd_, 0);
  ::close(fd_);  // closing drops the flock
}

Result<ApplianceLock> ApplianceLock::Acquire(const std::string& path, Duration wait, const std::string& command) {
  ApplianceLock l;
  l.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (l.fd_ < 0) return FailText(fmt::format("打开设备锁文件失败: open {}: {}", path, std::strerror(errno)));
  auto got = LockExclusive(l.fd_, wait, /*interruptible=*/true);
  if (!got) return FailText(fmt::format("获取设备锁失败: flock {}: {}", path, std::strerror(got.error())));
  if (*got == FlockWait::Interrupted) return FailText("等待设备锁时被中断，未做任何更改");
  if (*got == FlockWait::TimedOut) {
    const std::string holder = holderOf(l.fd_);
    return FailText(fmt::format("另一个 vopa 命令正在修改设备配置（{}），已等待 {}，请稍后重试",
                                holder.empty() ? "持有者未知" : holder, FormatDuration(wait)),
                      verror::Kind::Busy);
  }
  // Set only once the lock is won: on the returns above, the destructor closes the descriptor but
  // must leave the real holder's line alone.
  l.held_ = true;
  heldHere().push_back(l.fd_);
  const std::string line = fmt::format("pid={} command={} since={}\n", ::getpid(), command, LocalTimeText());
  if (::ftruncate(l.fd_, 0) == 0) (void)::pwrite(l.fd_, line.data(), line.size(), 0);
  return l;
}

bool ApplianceLock::HeldHere(const std::string& path) {
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return false;
  for (int fd : heldHere()) {
    // Device and inode are compared, not names, so another spelling of the path or a link to the
    // file matches too.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace vopa::utils
