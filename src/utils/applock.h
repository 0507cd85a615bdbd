// The appliance lock: one exclusive flock on a file beside the database,
// held by every state-changing command for its whole run, so operators in
// several shells (or scripts) take turns instead of interleaving their steps
// on the target shell and the device mapper. Listings never take it.
#pragma once

#include <expected>
#include <string>

#include "utils/exec.h"
#include "verror/error.h"

namespace vopa::utils {

// How a wait for an exclusive flock ended.
enum class FlockWait { Locked, TimedOut, Interrupted };
// Takes an exclusive flock on `fd`, polling until `wait` has passed (zero:
// one try); `interruptible`: an interruption ends the wait. The error is
// the errno of a failure other than a busy lock.
std::expected<FlockWait, int> LockExclusive(int fd, Duration wait, bool interruptible,
                                            Duration poll = std::chrono::milliseconds(20));

class ApplianceLock {
 public:
  ApplianceLock(ApplianceLock&& o) noexcept : fd_(o.fd_), held_(o.held_) { o.fd_ = -1; }
  ApplianceLock& operator=(ApplianceLock&&) = delete;
  ApplianceLock(const ApplianceLock&) = delete;
  ~ApplianceLock();

  // Waits up to `wait` (polling; an interruption ends the wait), then writes
  // "pid=<pid> command=<command> since=<time>" into the file so that a
  // waiter that gives up can say who holds it. `command` must hold no secret.
  static Result<ApplianceLock> Acquire(const std::string& path, Duration wait, const std::string& command);
  // Whether this process holds the lock on the file at `path` (judged by the
  // file, not the spelling of its path). Library code whose steps must not
  // interleave with another command's checks it instead of locking again.
  static bool HeldHere(const std::string& path);

 private:
  ApplianceLock() = default;
  int fd_ = -1;
  bool held_ = false;  // a waiter that gave up must not touch the holder's line
};

// The lock file that belongs to a database file.
inline std::string ApplianceLockPath(const std::string& dbPath) { return dbPath + ".lock"; }

}  // namespace vopa::utils
