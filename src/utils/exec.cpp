/*
 * Starts an outside program, feeds its input and collects its output in one poll loop, and turns
 * the way it ended into a CmdResult. ExecuteCmd resolves the name, spawns the child with pipes,
 * and reads until the output pipes close or the deadline passes; waitUntil then gives the child
 * what is left of the same deadline to exit. The bounding helpers trim output as it arrives and
 * once more at the end, while the masking and formatting helpers shape what is logged or reported.
 * Overlapping runs share one process-wide SIGPIPE setting, guarded by a mutex and a counter.
 */
#include "utils/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "utils/interrupt.h"
#include "utils/log.h"

extern char** environ;

namespace vopa::utils {
namespace {

using Clock = std::chrono::steady_clock;

// A child that exits without reading its input must not kill us: SIGPIPE is
// ignored while any run is going. Counted, because runs on several threads
// overlap and the last one out restores what was there before.
class PipeSignalIgnored {
 public:
  // With overlapping runs A and B, A counts 0 to 1 and saves the old action; B counts 1 to 2 and
  // must not save, or SIG_IGN would be recorded as the action to restore.
  PipeSignalIgnored() {
    std::lock_guard lock(mu());
    if (users()++ > 0) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &saved());
  }
  ~PipeSignalIgnored() {
    std::lock_guard lock(mu());
    if (--users() == 0) ::sigaction(SIGPIPE, &saved(), nullptr);
  }
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static int& users() {
    static int n = 0;
    return n;
  }
  static struct sigaction& saved() {
    static struct sigaction sa {};
    return sa;
  }
};

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // The bound is inclusive so that an empty PATH, or the empty element after a trailing colon,
  // still passes through the loop and is skipped by the same test as a relative one:
  // "/usr/bin::bin" searches /usr/bin alone.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string cand = dir + "/" + program;
    if (isExecutableFile(cand)) return cand;
  }
  return FailText(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

namespace {

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Waits for the child to end, at most until the deadline; true when it ended.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  // A pidfd turns readable when the process ends, so poll can sleep until then; where none can be
  // opened, the loop checks once a millisecond. On a false return the child is not reaped yet, and
  // the caller has to do it.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A waitpid error other than EINTR also ends the wait, since asking again would not help.
    if (r == pid || (r < 0 && errno != EINTR)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pfd >= 0) ::close(pfd);
      return false;
    }
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(1000);
    }
  }
  if (pfd >= 0) ::close(pfd);
  return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Resetting to -1 keeps the destructor from closing a number that may since belong to another
  // descriptor.
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Appends a read chunk, cutting from the front once over the bound; the
// marker is added once, at the end.
void appendBounded(std::string& dst, const char* p, size_t n, bool& cut, size_t max) {
  dst.append(p, n);
  // Trimming waits until twice the bound, so a long output is not shifted on each read: with a
  // bound of 65536 the text may reach 131072 bytes before it is cut back to its last 65536.
  if (dst.size() > 2 * max) {
    dst.erase(0, dst.size() - max);
    cut = true;
  }
}

void finishBounded(std::string& dst, bool cut, size_t max) {
  if (dst.size() > max) {
    dst.erase(0, dst.size() - max);
    cut = true;
  }
  // The marker comes on top of the bound, so a cut text is longer than max by the marker's length.
  if (cut) dst.insert(0, kTruncatedMarker);
}

}  // namespace

void BoundOutput(std::string& text) { finishBounded(text, false, kMaxCapturedOutput); }

std::string MaskSecrets(std::string text, const Secrets& secrets) {
  for (const auto& secret : secrets) {
    const std::string_view s = secret.view();
    // An empty secret would match at each position, and the text would grow without end.
    if (s.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "****");
      // Continues behind the mask, so a secret made of asterisks cannot match its own replacement.
      pos += 4;
    }
  }
  return text;
}

std::string FormatArgList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

std::string FormatDuration(Duration d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // 90000 ms gives h=0, m=1, s=30 and thus "1m30s"; 3600000 ms gives "1h0m0s", as smaller units
  // stay once a larger one is shown.
  long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    // Padding to three digits keeps the leading zeros: 1050 ms has frac 50, which becomes "050",
    // then "05", and the result is "1.05s".
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  sec += "s";
  if (h) return fmt::format("{}{}h{}m{}", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}", sign, m, sec);
  return sign + sec;
}

CmdResult ExecuteCmd(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                     const std::optional<Secret>& input, const Secrets& secrets,
                     bool separateStderr, size_t maxOutput) {
  if (timeout <= Duration::zero()) timeout = kDefaultCmdTimeout;
  const Logger& log = UtilsLog();
  if (log.enabled(Level::Trace))
    log.tracef("exec cmd: {}, {}", MaskSecrets(program, secrets), MaskSecrets(FormatArgList(args), secrets));

  CmdResult res;
  auto timeoutError = [&](const std::string& runErr) {
    return verror::Error::Plain(fmt::format("命令执行超时（{}）: {} {}: {}", FormatDuration(timeout),
                                            MaskSecrets(program, secrets),
                                            MaskSecrets(FormatArgList(args), secrets), runErr));
  };

  // Checked before anything is created, so an interrupted command starts no further program unless
  // it is inside an undo scope.
  if (auto st = CheckInterrupted(); !st) {
    res.status = std::unexpected(st.error());
    return res;
  }

  auto path = FindProgram(program);
  if (!path) {
    res.status = std::unexpected(path.error());
    return res;
  }

  // The destructors close whatever is still open on each return path. O_CLOEXEC keeps these
  // descriptors out of children started by other threads; the copies made by dup2 in the child
  // lose that flag and survive the exec.
  Fds out, err, in;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || (separateStderr && ::pipe2(err.fd, O_CLOEXEC) != 0) ||
      (input && ::pipe2(in.fd, O_CLOEXEC) != 0)) {
    res.status = FailText(fmt::format("pipe: {}", std::strerror(errno)));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, separateStderr ? err.fd[1] : out.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so the deadline can take down whatever the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored signal stays ignored across exec, and another run may have SIGPIPE ignored right
  // now, so the child gets the default action back explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The child sees the name as the caller wrote it, while the resolved path is what gets executed.
  // The pointers borrow from program and args, which outlive the spawn.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.status = FailText(fmt::format("fork/exec {}: {}", *path, std::strerror(rc)));
    return res;
  }
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // output pipes would never report their end.
  out.closeEnd(1);
  err.closeEnd(1);
  in.closeEnd(0);

  std::optional<PipeSignalIgnored> pipeSignal;
  pipeSignal.emplace();

  // One loop serves all the pipes, so a read or write that blocked on one would stall the others
  // and the deadline.
  setNonBlocking(out.fd[0]);
  if (err.fd[0] >= 0) setNonBlocking(err.fd[0]);
  size_t written = 0;
  if (input) {
    setNonBlocking(in.fd[1]);
    // Empty input still differs from none: the child gets a pipe already at its end instead of
    // /dev/null.
    if (input->empty()) in.closeEnd(1);
  }
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false, cutOut = false, cutErr = false;
  char buf[65536];
  // Reads what one of the two output pipes holds; false at its end.
  auto drain = [&](Fds& f, bool isErr) {
    ssize_t r = ::read(f.fd[0], buf, sizeof buf);
    if (r > 0) {
      appendBounded(res.output, buf, static_cast<size_t>(r), cutOut, maxOutput);
      if (isErr) appendBounded(res.errOutput, buf, static_cast<size_t>(r), cutErr, maxOutput);
      return true;
    }
    // EAGAIN and EINTR leave the pipe open for a later round; end of file or another error closes
    // it, which also takes it out of the poll set.
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) f.closeEnd(0);
    return r > 0;
  };
  // Runs until the output pipes close, not until the child exits: a descendant that inherited them
  // can keep the loop going up to the deadline.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd pfds[3];
    int n = 0, iOut = -1, iErr = -1, iIn = -1;
    if (out.fd[0] >= 0) iOut = n, pfds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) iErr = n, pfds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) iIn = n, pfds[n++] = {in.fd[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // The child leads its own group, so its pid is the group id and the negated pid reaches the
      // descendants that stayed in that group.
      timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    int pr = ::poll(pfds, n, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    // Standard output first: a shell prints its prompt there before the error
    // the line caused, so this keeps the written order in the common case.
    if (iOut >= 0 && (pfds[iOut].revents & (POLLIN | POLLHUP | POLLERR))) drain(out, false);
    if (iErr >= 0 && (pfds[iErr].revents & (POLLIN | POLLHUP | POLLERR))) drain(err, true);
    if (iIn >= 0 && (pfds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], input->data() + written, input->size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte lets a child that reads to end of file go on; a failed write,
      // such as EPIPE from a child that stopped reading, only ends the feeding and is not an error
      // of the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in.closeEnd(1);
    }
  }
  // The child may close its outputs before taking all its input; without this it could wait for
  // more while we wait for it.
  in.closeEnd(1);
  if (timedOut) {
    // Collect what is still buffered without waiting on stray holders of the pipes.
    while (out.fd[0] >= 0 && drain(out, false)) {
    }
    while (err.fd[0] >= 0 && drain(err, true)) {
    }
  }
  finishBounded(res.output, cutOut, maxOutput);
  finishBounded(res.errOutput, cutErr, maxOutput);

  int status = 0;
  // A child can close its outputs and keep running, so its exit is awaited separately.
  if (!timedOut && !waitUntil(pid, deadline, status)) {
    timedOut = true;
    ::kill(-pid, SIGKILL);
  }
  if (timedOut) {
    // After SIGKILL this blocking wait reaps the child, which would otherwise remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pipeSignal.reset();

  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A child that managed to exit with 0 just as the deadline struck counts as a success, not as a
  // timeout.
  res.timedOut = timedOut && failed;
  if (timedOut && failed) {
    res.status = std::unexpected(timeoutError(waitStatusText(status)));
  } else if (failed) {
    res.status = FailText(waitStatusText(status));
  }
  return res;
}

}  // namespace vopa::utils
