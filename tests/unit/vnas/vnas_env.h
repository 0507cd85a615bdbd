// Test surroundings for the NAS user code. The box paths under /mdata and
// the Samba tools under /usr/samba/bin are fixed, so the test process moves
// into a private mount namespace with tmpfs over both; the data path is a
// temp directory (optionally a loop-mounted XFS image); xfs_quota is a fake
// first on PATH; the Samba tools are fakes in the private /usr/samba/bin.
// /etc/passwd and /etc/group are the test's own files, bound over the real
// ones; the fake useradd and groupadd append to them. Every fake records its
// program, arguments and standard input.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "row_manager.h"
#include "test_support.h"
#include "utils/exec.h"
#include "utils/log.h"
#include "vconfig/config.h"
#include "utils/applock.h"
#include "vnas/vnas.h"

namespace vopa::vnas::testing {

using vopa::testing::ReadFile;
using vopa::testing::WriteFile;

inline constexpr const char* kSambaDir = "/usr/samba/bin";

// Private mount namespace with empty tmpfs over /mdata and /usr/samba/bin;
// entered once per process. Returns an error text, empty on success.
inline std::string EnterPrivateMounts() {
  static std::string result = [] () -> std::string {
    if (::geteuid() != 0) return "these tests need root (mount namespace, tmpfs, loop devices)";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("make / private: ") + std::strerror(errno);
    for (const char* dir : {"/mdata", kSambaDir}) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on ") + dir + ": " + std::strerror(errno);
    }
    return "";
  }();
  return result;
}

inline void ClearDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

struct FakeCall {
  std::string prog;
  std::vector<std::string> args;
  std::string input;

  std::string line() const {
    std::string s = prog;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

class VnasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string err = EnterPrivateMounts();
    ASSERT_EQ(err, "") << "cannot set up the private mounts";
    ClearDir("/mdata");
    ClearDir(kSambaDir);
    std::filesystem::create_directories(binDir());
    std::filesystem::create_directories(dataPath());
    WriteFile(passwdPath(), "root:x:0:0:root:/root:/bin/bash\n");
    WriteFile(groupPath(), "root:x:0:\n");
    ASSERT_EQ(::mount(passwdPath().c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(groupPath().c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    etcBound_ = true;
    path_.emplace("PATH", binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    config_.emplace("VOPA_CONFIG", dir_ / "vopa.toml");
    writeConfig();
    defaultTools();
    log_.emplace(nullptr);
    oldMask_ = ::umask(022);
  }

  void TearDown() override {
    if (etcBound_) {
      ::umount2("/etc/passwd", MNT_DETACH);
      ::umount2("/etc/group", MNT_DETACH);
    }
    ::umask(oldMask_);
    log_.reset();
    UnmountData();
    config_.reset();
    path_.reset();
  }

  // Every fake succeeds; the account tools add their entry.
  void defaultTools() {
    for (const char* p : {"xfs_quota", "smbpasswd", "smbstatus", "smbcontrol"}) tool(p, "exit 0");
    // The account tools take the name last and the id after -u or -g.
    tool("groupadd", "eval name=\\${$#}; id=$(echo \"$*\" | sed -n 's/.*-g \\([0-9]*\\).*/\\1/p')\n"
                     "echo \"$name:x:$id:\" >> /etc/group");
    tool("useradd", "eval name=\\${$#}; id=$(echo \"$*\" | sed -n 's/.*-u \\([0-9]*\\).*/\\1/p')\n"
                    "echo \"$name:x:$id:$id::/:/usr/sbin/nologin\" >> /etc/passwd");
  }

  // A real XFS file system of `bytes` loop-mounted at the data path.
  void MountXfs(uint64_t bytes = 320ull << 20) {
    const std::string img = dir_ / "xfs.img";
    { std::FILE* f = std::fopen(img.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    std::filesystem::resize_file(img, bytes);
    auto mk = utils::ExecuteCmd("mkfs.xfs", {"-q", img}, std::chrono::seconds(60));
    ASSERT_TRUE(mk.ok()) << mk.errorText() << mk.output;
    auto mnt = utils::ExecuteCmd("mount", {"-o", "loop", img, dataPath()}, std::chrono::seconds(60));
    ASSERT_TRUE(mnt.ok()) << mnt.errorText() << mnt.output;
    ++mounts_;
  }

  void UnmountData() {
    for (; mounts_ > 0; --mounts_)
      if (::umount2(dataPath().c_str(), 0) != 0) ::umount2(dataPath().c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` (e.g. "10g") at the data path.
  void MountTmpfs(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", dataPath().c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << std::strerror(errno);
    ++mounts_;
  }

  void writeConfig(const std::string& extra = "", int64_t keyLength = 16, const std::string& edata = "") {
    WriteFile(dir_ / "vopa.toml", "[log]\nlevel = \"trace\"\nfilePath = \"\"\n[nas]\nedataPath = \"" +
                                      (edata.empty() ? dataPath() : edata) + "\"\n[database]\ndbPath = \"" + dbPath() +
                                      "\"\n[Algorithm]\nKeyLength = " + std::to_string(keyLength) + "\n" + extra);
  }

  std::string binDir() const { return dir_ / "bin"; }
  std::string dataPath() const { return dir_ / "edata"; }
  std::string dbPath() const { return dir_ / "db/vopa.db"; }
  std::string callsPath() const { return dir_ / "calls.log"; }
  std::string passwdPath() const { return dir_ / "passwd"; }
  std::string groupPath() const { return dir_ / "group"; }

  // Replaces a fake: the call is recorded first (one write, so concurrent
  // callers do not interleave), then `body` runs with "$@" and "$in".
  void tool(const std::string& name, const std::string& body) {
    const bool samba = name.starts_with("smb");
    const std::string dir = samba ? std::string(kSambaDir) : binDir();
    vopa::testing::FakeProgram(
        dir, name,
        "in=$(cat)\n"
        "rec=\"CALL " + name + "\n\"; for a in \"$@\"; do rec=\"${rec}ARG $a\n\"; done\n"
        "[ -n \"$in\" ] && rec=\"${rec}$(printf '%s\\n' \"$in\" | sed 's/^/IN /')\n\"\n"
        "printf '%sEND\\n' \"$rec\" >> '" + callsPath() + "'\n" + body);
  }

  // Fails with status 1 printing `output` when "$*" contains `match`.
  void failWhen(const std::string& name, const std::string& match, const std::string& output = "fake failure") {
    tool(name, "case \"$*\" in *'" + match + "'*) echo '" + output + "'; exit 1;; esac\nexit 0");
  }

  std::vector<FakeCall> calls(const std::string& prog = "") const {
    std::vector<FakeCall> out;
    const std::string text = ReadFile(callsPath());
    size_t pos = 0;
    bool keep = false;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("CALL ", 0) == 0) {
        keep = prog.empty() || line.substr(5) == prog;
        if (keep) out.push_back({line.substr(5), {}, ""});
      } else if (keep && line.rfind("ARG ", 0) == 0) {
        out.back().args.push_back(line.substr(4));
      } else if (keep && line.rfind("IN ", 0) == 0) {
        out.back().input += line.substr(3) + "\n";
      }
    }
    return out;
  }
  std::vector<std::string> callLines(const std::string& prog = "") const {
    std::vector<std::string> out;
    for (const auto& c : calls(prog)) out.push_back(c.line());
    return out;
  }
  void clearCalls() { std::remove(callsPath().c_str()); }

  // The box of the first user id, with nothing else filled in.
  BoxInfo box500() {
    BoxInfo b;
    b.Suid = 500;
    return b;
  }

  std::string log() const { return log_->text(); }

  vopa::testing::TempDir dir_;

 private:
  std::optional<vopa::testing::ScopedEnv> path_;
  std::optional<vopa::testing::ScopedEnv> config_;
  std::optional<vopa::testing::LogCapture> log_;
  mode_t oldMask_ = 022;
  int mounts_ = 0;
  bool etcBound_ = false;
};

// File mode bits and owner of a path (not following a final link).
struct Meta {
  bool exists = false;
  mode_t type = 0;
  mode_t perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
inline Meta meta(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid, st.st_gid};
}

inline bool isEmptyDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec);
}

// A VnasTest with the XFS data file system mounted and a manager open on the
// test database.
class MountedManagerTest : public VnasTest {
 protected:
  void SetUp() override {
    VnasTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountXfs());
    auto m = NewVnasManagerAt(dbPath());
    ASSERT_TRUE(m) << m.error().text();
    mgr_ = std::move(*m);
    // Creations run under the appliance lock, as every command's do.
    auto l = utils::ApplianceLock::Acquire(utils::ApplianceLockPath(dbPath()), std::chrono::seconds(0), "test");
    ASSERT_TRUE(l) << l.error().text();
    lock_.emplace(std::move(*l));
  }
  vnas::testing::RowManager mgr_;
  std::optional<utils::ApplianceLock> lock_;
};

}  // namespace vopa::vnas::testing
