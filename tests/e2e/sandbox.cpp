#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VOPA_SOURCE_DIR
#error "VOPA_SOURCE_DIR must name the project root"
#endif

namespace fs = std::filesystem;

namespace vopa::e2e {
namespace {

const std::string kSandboxScript = std::string(VOPA_SOURCE_DIR) + "/sim/sandbox";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("e2e sandbox: " + what);
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A missing file and an empty one both give "", which is what lets calls() and readJson() treat
// state that no tool has written yet as simply empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode given to open() is cut down by the umask and ignored for a file that already exists, so
// fchmod at the end sets it exactly in both cases.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(errnoText("open " + path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail(errnoText("write " + path));
    }
    // write() may accept only part of the text, so the loop carries on from where the last call
    // stopped.
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// The stand-ins serialise state changes on this lock; the harness takes it
// too so a change made here never interleaves with a running tool.
class SimLock {
 public:
  // Blocks until the lock is free. An flock belongs to the open file description, and each SimLock
  // opens its own, so taking a second one while the first is still held in the same thread would
  // hang for good. Methods that hold it must therefore not call others that take it.
  explicit SimLock(const std::string& dir) {
    fd_ = ::open((dir + "/.simlock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) fail(errnoText("lock " + dir + "/.simlock"));
  }
  ~SimLock() { ::close(fd_); }
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;

 private:
  int fd_ = -1;
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Checked once per process: a broken namespace or loop/XFS set-up must
// fail every test loudly instead of producing confusing vopa errors.
void probeMachinery(const std::string& dir, bool xfs) {
  // The mutex stays held during the probe, so concurrent sandboxes wait for its result. Only
  // success is remembered: a failed probe throws with the flag still false, and the next sandbox
  // tries again.
  static std::mutex mu;
  static bool plainOk = false, xfsOk = false;
  std::lock_guard<std::mutex> guard(mu);
  // The two set-ups are remembered apart, because a plain sandbox that works says nothing about
  // loop devices or XFS.
  if (xfs ? xfsOk : plainOk) return;
  std::vector<std::string> argv{kSandboxScript, "--state", dir};
  std::string check = "grep -q ' /mdata ' /proc/self/mounts && test -d /usr/samba/bin";
  if (xfs) {
    argv.insert(argv.end(), {"--xfs", Sandbox::kEdataPath});
    check += std::string(" && grep -q ' ") + Sandbox::kEdataPath + " xfs ' /proc/self/mounts";
  }
  argv.insert(argv.end(), {"--", "bash", "-c", check});
  Result r = spawn(argv, "", std::chrono::seconds(60));
  if (r.status != 0) {
    fail("the sandbox does not work on this machine (needs root, unshare -m, bind and loop "
         "mounts" + std::string(xfs ? ", mkfs.xfs" : "") + "); status " +
         std::to_string(r.status) + ": " + r.err + r.out);
  }
  (xfs ? xfsOk : plainOk) = true;
}

}  // namespace

// Runs argv and returns its output and status. An exit code is passed through, a death by signal
// becomes 128 plus its number (SIGKILL, 9, gives 137), and 127 also stands for a failed exec. A
// time-out is not thrown: the output read so far is returned with a note added to err.
Result spawn(const std::vector<std::string>& argv, const std::string& input,
             std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  if (argv.empty()) fail("spawn: empty argv");
  // A child that exits without reading its input must not kill us.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Close-on-exec keeps these ends out of programs started by other threads, where a stray write
  // end would hold back end-of-file. The dup2 copies on 0, 1 and 2 do not inherit the flag, so the
  // child keeps those.
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    fail(errnoText("pipe"));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Built before fork: only async-signal-safe calls may follow it.
  std::vector<std::string> envStore;
  // An inherited entry is dropped when env sets the same name, compared up to the '='. With
  // VOPA_CONFIG=/a inherited and VOPA_CONFIG=/b passed in, only /b reaches the child, rather than
  // two entries of which either might win.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) envStore.push_back(std::move(entry));
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  // Pointers are taken only once envStore is complete, since a later insertion could move the
  // strings and leave them dangling.
  std::vector<char*> cenv;
  for (auto& e : envStore) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Parent and child both call setpgid, so the group exists whichever runs first, and the
  // kill(-pid) below cannot miss it.
  pid_t pid = ::fork();
  if (pid < 0) fail(errnoText("fork"));
  if (pid == 0) {
    ::setpgid(0, 0);  // own group, so a time-out can kill the whole tree
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    const char msg[] = "e2e spawn: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has just closed its copies of the child's ends. Had it kept the write ends of the
  // output pipes, the reads below would never see end-of-file.
  int inFd = inPipe[1];
  // A blocking write of a large input could stall here while the child is itself stuck on a full
  // output pipe that nobody reads.
  setNonBlocking(inFd);
  // With no input the pipe is closed at once, so a child that reads stdin gets end-of-file instead
  // of waiting.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }

  Result r;
  size_t written = 0;
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[65536];
  // The loop ends when both output pipes reach end-of-file, not when the child exits. A background
  // process that inherited them keeps it going, up to the deadline.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) outIdx = n, fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) errIdx = n, fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) inIdx = n, fds[n++] = {inFd, POLLOUT, 0};
    // Waits for the time left but at most a second, then works out the deadline again: 60000 ms
    // left polls for 1000, 250 ms left polls for 250. The cap also keeps the value within int.
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) fail(errnoText("poll"));
    if (rc <= 0) continue;
    // Does one read per round. A hang-up counts as readable because data may still sit in the
    // pipe; only a read of 0 or a real error closes it. Setting fd to -1 through the reference
    // takes it out of the next poll set.
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(outIdx, outFd, r.out);
    drain(errIdx, errFd, r.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A full pipe or an interrupted call is tried again next round. Any other error, such as
      // EPIPE from a child that stopped reading, ends the input but not the collecting of output.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) ::close(fd);
  int wstatus = 0;
  // Reached after a time-out kill as well, so the child is reaped and leaves no zombie.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.status = 128 + WTERMSIG(wstatus);
  if (timedOut) {
    r.err += "\n[e2e harness: killed after " + std::to_string(timeout.count()) + " ms]\n";
  }
  return r;
}

// ---- LockHold ---------------------------------------------------------------

LockHold::LockHold(const std::string& path) {
  // Creates the file if needed, so a test can hold the lock before any tool has run.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) fail(errnoText("open " + path));
  // Does not wait: a lock already held elsewhere is reported at once instead of hanging the test.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // The message is built before close(), which may overwrite errno.
    std::string msg = errnoText("flock " + path);
    ::close(fd_);
    fail(msg);
  }
}

// The source is set to -1 so that its destructor does not close the descriptor, and drop the lock,
// under the new owner.
LockHold::LockHold(LockHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockHold::~LockHold() { release(); }

// Closing the descriptor drops the flock. The -1 makes a second call, or the destructor after an
// explicit release, do nothing.
void LockHold::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Sandbox ----------------------------------------------------------------

const std::string Sandbox::kSimApplier = std::string(VOPA_SOURCE_DIR) + "/sim/bin/vopa-lio-batch";

Sandbox::Sandbox(bool useXfs) : useXfs_(useXfs) {
  if (::geteuid() != 0) fail("end-to-end tests must run as root (they mount in a namespace)");
  if (::access(kSandboxScript.c_str(), X_OK) != 0) fail(errnoText(kSandboxScript));
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/vopa-e2e.XXXXXX";
  if (!::mkdtemp(tmpl)) fail(errnoText("mkdtemp"));
  dir_ = tmpl;
  setConfig(defaultConfig());
  // The saved configuration the boot would restore, whole (the stand-ins do
  // not write it; a test cuts it to see what a failed save then says).
  writeFile(hostPath("saveconfig.json"), "{\"storage_objects\": [], \"targets\": []}\n");
  probeMachinery(dir_, useXfs_);
  // vopa runs only an applier no one but root can have changed; a stand-in
  // it refused would quietly leave every batch to targetcli.
  struct stat st {};
  if (::stat(kSimApplier.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    fail(kSimApplier + " must be owned by root and not writable by group or others (chown root, chmod go-w)");
}

Sandbox::~Sandbox() {
  // Loop devices are detached before their backing files are deleted, and also when the folder is
  // kept.
  for (const auto& dev : loopDevices_) {
    spawn({"losetup", "-d", dev}, "", std::chrono::seconds(30));
  }
  if (std::getenv("VOPA_KEEP_SANDBOX")) {
    std::cerr << "e2e sandbox kept: " << dir_ << "\n";
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Sandbox::configPath() const { return hostPath("vopa.toml"); }

std::string Sandbox::defaultConfig() const {
  std::ostringstream ss;
  ss << "[log]\nlevel = \"trace\"\nfilePath = \"" << hostPath("vopa.log") << "\"\n\n"
     << "[iscsi]\ntargetName = \"" << kTarget << "\"\nchapTargetName = \"" << kChapTarget
     << "\"\nbatchApplier = \"" << applier_ << "\"\nsavedConfigFile = \"" << hostPath("saveconfig.json") << "\"\n\n"
     << "[nas]\nedataPath = \"" << kEdataPath << "\"\n\n"
     << "[Algorithm]\nHSMAddress = \"" << kHsmAddress << "\"\n";
  return ss.str();
}

void Sandbox::setConfig(const std::string& toml) { writeFile(configPath(), toml); }

// Rebuilds the whole file from the defaults, so text set earlier through setConfig() is lost. Call
// this first, then customise.
void Sandbox::setBatchApplier(const std::string& path) {
  applier_ = path;
  setConfig(defaultConfig());
}

std::string Sandbox::log() const { return readFile(hostPath("vopa.log")); }

// Builds "script --state dir [--xfs path] -- argv". The "--" keeps the program's own options from
// being read as the script's.
Result Sandbox::exec(const std::vector<std::string>& argv, const std::string& input) {
  std::vector<std::string> full{kSandboxScript, "--state", dir_};
  if (useXfs_) full.insert(full.end(), {"--xfs", kEdataPath});
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  // This sandbox's configuration, whatever the test process inherited.
  return spawn(full, input, timeout_, {"VOPA_CONFIG=" + configPath()});
}

Result Sandbox::run(const std::vector<std::string>& args, const std::string& input) {
#ifndef VOPA_BINARY
  fail("VOPA_BINARY is not defined for this build");
#else
  // Checked here so that a missing binary is reported as such, not as an odd status from inside
  // the sandbox.
  if (::access(VOPA_BINARY, X_OK) != 0) fail(errnoText(std::string("vopa binary ") + VOPA_BINARY));
  std::vector<std::string> argv{VOPA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec(argv, input);
#endif
}

Result Sandbox::sh(const std::string& script, const std::string& input) {
  return exec({"bash", "-c", script}, input);
}

// Parses the log, one JSON object per line, and returns the entries in file order; an empty prog
// selects them all. An entry without prog throws, as does a selected one without argv, while the
// other fields have defaults.
std::vector<Call> Sandbox::calls(const std::string& prog) const {
  std::vector<Call> out;
  std::istringstream in(readFile(hostPath("calls.jsonl")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    Call c;
    c.prog = j.at("prog").get<std::string>();
    if (!prog.empty() && c.prog != prog) continue;
    c.argv = j.at("argv").get<std::vector<std::string>>();
    c.input = j.value("stdin", "");
    c.status = j.value("status", 0);
    c.output = j.value("output", "");
    out.push_back(std::move(c));
  }
  return out;
}

void Sandbox::clearCalls() {
  SimLock lock(dir_);
  writeFile(hostPath("calls.jsonl"), "");
}

// A missing or blank file gives the fallback; text that is not valid JSON throws.
nlohmann::json Sandbox::readJson(const std::string& name, nlohmann::json fallback) const {
  std::string text = readFile(hostPath(name));
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fallback;
  return nlohmann::json::parse(text);
}

// Takes no lock. The methods here that change shared state hold SimLock from their read to this
// write, so that a tool's update in between is not lost.
void Sandbox::writeJson(const std::string& name, const nlohmann::json& value) {
  // dm.json holds keys; keep it as private as the stand-in keeps it.
  writeFile(hostPath(name), value.dump(1) + "\n", name == "dm.json" ? 0600 : 0644);
}

void Sandbox::failNth(const std::string& prog, const std::string& match, int nth, int status,
                      const std::string& output) {
  // The list of pairs becomes a JSON object. No lock is taken here because addFailRule() takes it.
  addFailRule({{"prog", prog}, {"match", match}, {"nth", nth}, {"status", status},
               {"output", output}});
}

void Sandbox::addFailRule(const nlohmann::json& rule) {
  SimLock lock(dir_);
  auto rules = readJson("fail.json", nlohmann::json::array());
  rules.push_back(rule);
  writeJson("fail.json", rules);
}

// Removing a file that does not exist is not an error, so this can be called when no rule was ever
// set.
void Sandbox::clearFailures() {
  SimLock lock(dir_);
  fs::remove(hostPath("fail.json"));
  fs::remove(hostPath("fail_counts.json"));
}

nlohmann::json Sandbox::targetState() const {
  return readJson("target.json", {{"backstores", nlohmann::json::object()},
                                  {"targets", nlohmann::json::object()}});
}

nlohmann::json Sandbox::dmState() const { return readJson("dm.json", nlohmann::json::object()); }

void Sandbox::wipeTarget() {
  SimLock lock(dir_);
  writeJson("target.json", {{"backstores", nlohmann::json::object()},
                            {"targets", nlohmann::json::object()}});
  // The configfs mirror shows the empty target too (as the stand-in writes
  // it: a link to the current generation, swapped in one rename).
  const std::string base = hostPath("fs/configfs");
  const std::string gen = "target.wiped";
  std::error_code ec;
  fs::remove_all(base + "/" + gen, ec);
  fs::create_directories(base + "/" + gen + "/core", ec);
  fs::create_directories(base + "/" + gen + "/iscsi", ec);
  // A symlink cannot be created over an existing name, so a leftover from an interrupted swap has
  // to go first.
  fs::remove(base + "/target.new", ec);
  // The link target is relative, so it resolves beside the link wherever the state folder is
  // mounted.
  fs::create_directory_symlink(gen, base + "/target.new", ec);
  if (ec) fail("configfs mirror: " + ec.message());
  fs::rename(base + "/target.new", base + "/target", ec);
  if (ec) fail("configfs mirror: " + ec.message());
}

void Sandbox::setSimSetting(const std::string& key, const nlohmann::json& value) {
  SimLock lock(dir_);
  auto settings = readJson("sim.json", nlohmann::json::object());
  settings[key] = value;
  writeJson("sim.json", settings);
}

void Sandbox::setDmOpen(const std::string& name, int holders) {
  SimLock lock(dir_);
  auto state = dmState();
  // Without this check, state[name] would silently add a new entry holding nothing but "open".
  if (!state.contains(name)) fail("no device-mapper device " + name);
  state[name]["open"] = holders;
  writeJson("dm.json", state);
}

void Sandbox::setDmTable(const std::string& name, const std::string& table) {
  SimLock lock(dir_);
  auto state = dmState();
  if (!state.contains(name)) fail("no device-mapper device " + name);
  state[name]["table"] = table;
  writeJson("dm.json", state);
}

// The names are read before the state is emptied, since they are needed to find the entries to
// delete under dev-mapper.
void Sandbox::wipeDm() {
  SimLock lock(dir_);
  const nlohmann::json state = dmState();  // items() must not outlive it
  for (const auto& [name, _] : state.items()) {
    fs::remove(hostPath("fs/dev-mapper/" + name));
  }
  writeJson("dm.json", nlohmann::json::object());
}

// Makes a sparse file, which reads as zeros and takes up almost no space until written, and
// returns the device path to be used inside the sandbox. The name becomes part of both paths,
// hence no '/'.
std::string Sandbox::addDisk(const std::string& name, std::uint64_t bytes) {
  if (name.empty() || name.find('/') != std::string::npos) fail("bad disk name: " + name);
  fs::create_directories(hostPath("fs/dev-simdisk"));
  std::string file = hostPath("fs/dev-simdisk/" + name);
  writeFile(file, "");
  if (::truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) fail(errnoText("truncate " + file));
  std::string dev = "/dev/simdisk/" + name;
  SimLock lock(dir_);
  auto sizes = readJson("sizes.json", nlohmann::json::object());
  // Sizes are recorded in 512-byte units: 1 GiB, 1073741824 bytes, is stored as 2097152. A
  // remainder is dropped.
  sizes[dev] = bytes / 512;
  writeJson("sizes.json", sizes);
  return dev;
}

std::string Sandbox::addLoopDisk(std::uint64_t bytes) {
  std::string file = hostPath("loop" + std::to_string(loopDevices_.size()) + ".img");
  writeFile(file, "");
  if (::truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) fail(errnoText("truncate " + file));
  Result r = spawn({"losetup", "-f", "--show", file}, "", std::chrono::seconds(30));
  // Cuts the trailing newline: in "/dev/loop7\n" the last other character is at index 9, so 10
  // characters are kept. With empty output, npos + 1 wraps to 0 and gives "", which the prefix
  // test below rejects.
  std::string dev = r.out.substr(0, r.out.find_last_not_of(" \n") + 1);
  if (r.status != 0 || dev.rfind("/dev/loop", 0) != 0) {
    fail("losetup failed (status " + std::to_string(r.status) + "): " + r.err);
  }
  // Recorded for the destructor to detach; the count also numbers the next image file.
  loopDevices_.push_back(dev);
  return dev;
}

LockHold Sandbox::holdTargetLock() {
  // The folder may not exist before the first run. The lock lasts as long as the returned
  // LockHold, or until its release().
  fs::create_directories(hostPath("fs/run"));
  return LockHold(hostPath("fs/run/targetcli.lock"));
}

void Sandbox::waitForOutsidePrograms() const {
  // Every stand-in the sandbox starts carries its state folder in its
  // environment; a killed vopa's programs run on to their end.
  const std::string mark = "VOPA_SIM_STATE=" + dir_;
  auto anyRunning = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      // Entries in environ are separated by NUL bytes and compared whole, so a longer folder name
      // with the same start does not match. A process that has exited meanwhile just yields no
      // entries.
      for (std::string var; std::getline(in, var, '\0');)
        if (var == mark) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Gives up quietly after 30 seconds, so returning does not prove that everything has ended.
  while (anyRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs the first statement in sql on a read-only connection and returns each value as text. SQL
// NULL becomes the string "NULL", which a test cannot tell from a stored text of that spelling.
std::vector<std::vector<std::string>> Sandbox::query(const std::string& sql) const {
  std::string path = hostPath("fs/mdata/db/vopa.db");
  if (::access(path.c_str(), F_OK) != 0) fail("no database at " + path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    // SQLite can hand back a handle even when the open fails, and it must still be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    fail("open " + path + ": " + msg);
  }
  // Waits up to 5 seconds for a lock held by a running program instead of failing with "busy"
  // straight away.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    fail("query '" + sql + "': " + msg);
  }
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  // The error text is copied while the connection is still open, as it belongs to db. The throw
  // comes after both handles are released.
  std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!msg.empty()) fail("query '" + sql + "': " + msg);
  return rows;
}

}  // namespace vopa::e2e
