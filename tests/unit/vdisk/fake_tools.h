// Fake outside programs for the vdisk unit tests: a temp directory first on
// PATH with small shell scripts that record every call (program, argv,
// standard input) and then do what the test says; a config file named by
// VOPA_CONFIG; the targetcli lock moved into the temp directory; empty stand-ins
// for /proc/mounts, /sys/dev/block, /dev/mapper and the target's configfs; the
// log captured at trace level. The target's state is what a test lays out in
// that configfs and in the device list `dmsetup info` prints (a read, not
// logged as a call).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "utils/log.h"
#include "vdisk/state.h"
#include "vdisk/targetshell.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk::testing {

// A script as the shell reads it on standard input.
inline std::string Line(const Script& s) { return std::string(s.text().view()); }

struct FakeCall {
  std::string prog;
  std::vector<std::string> args;
  std::string input;  // lines read from standard input, each ending in "\n"

  std::string argvText() const {
    std::string s = prog;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

class FakeTools {
 public:
  FakeTools()
      : path_("PATH", dir_.path() + ":/usr/bin:/bin"), config_("VOPA_CONFIG", dir_ / "vopa.toml") {
    vopa::testing::WriteFile(dir_ / "vopa.toml",
                             "[database]\ndbPath = \"" + dir_ / "db/vopa.db" +
                                 "\"\n[Algorithm]\nHSMAddress = \"10.0.0.9:8008\"\nHSMKeyIndex = 7\n");
    SetTargetCLILockPathForTest(lockPath());
    // The system the device checks and the LUN allocator look at: empty
    // until a test puts something there.
    for (const char* d : {"sys", "sys/dev-block", "sys/mapper", "sys/configfs", "sys/configfs/core"})
      ::mkdir((dir_ / d).c_str(), 0755);
    vopa::testing::WriteFile(dir_ / "sys/mounts", "");
    vopa::testing::WriteFile(dir_ / "sys/dm-info", "");
    SetSystemPathsForTest(systemPaths());
    SetConfigfsRootForTest(dir_ / "sys/configfs");
    // Every tool succeeds silently unless a test says otherwise.
    for (const char* p : {"targetcli", "dmsetup", "fenu"}) tool(p, "exit 0");
    tool("blockdev", "echo 20971520");  // 10 GiB
    log_.emplace(nullptr);
  }
  ~FakeTools() {
    log_.reset();
    SetTargetCLILockPathForTest(kTargetCLILock);
    SetSystemPathsForTest({});
    SetConfigfsRootForTest(kConfigfsTarget);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const vopa::testing::TempDir& dir() const { return dir_; }
  std::string dbPath() const { return dir_ / "db/vopa.db"; }
  std::string lockPath() const { return dir_ / "targetcli.lock"; }
  SystemPaths systemPaths() const {
    return {dir_ / "sys/mounts", dir_ / "sys/dev-block", dir_ / "sys/mapper"};
  }
  // A ulvo_vol_N (or any) device-mapper device, as `dmsetup info` lists it.
  void device(const std::string& name) {
    vopa::testing::WriteFile(dir_ / "sys/dm-info",
                             vopa::testing::ReadFile(dir_ / "sys/dm-info") + name + ":0\n");
  }
  // A block backstore over `dev`.
  void backstore(const std::string& name, const std::string& dev = "") {
    const std::string d = dir_ / ("sys/configfs/core/iblock_0/" + name);
    std::filesystem::create_directories(d);
    vopa::testing::WriteFile(d + "/udev_path", dev.empty() ? MappedPath(name) : dev);
  }
  // TPG LUN `k` of `target` exporting `backstoreName`.
  void tpgLun(const std::string& target, int k, const std::string& backstoreName) {
    const std::string d = dir_ / ("sys/configfs/iscsi/" + target + "/tpgt_1/lun/lun_" + std::to_string(k));
    std::filesystem::create_directories(d);
    std::filesystem::create_symlink("../../../../../core/iblock_0/" + backstoreName, d + "/port");
  }

  // Replaces a fake: the call is recorded first, then `body` runs with the
  // arguments in "$@" and the whole standard input in "$in".
  void tool(const std::string& name, const std::string& body) {
    // The device list is a read of the state: answered before the log.
    const std::string info = name == "dmsetup" ? "[ \"$1\" = info ] && { cat '" + dir_ / "sys/dm-info" + "'; exit 0; }\n" : "";
    vopa::testing::FakeProgram(dir_.path(), name,
                               info + "in=$(cat)\n"
                               "{ echo \"CALL " + name + "\"; for a in \"$@\"; do echo \"ARG $a\"; done;\n"
                               "  [ -n \"$in\" ] && printf '%s\\n' \"$in\" | sed 's/^/IN /'; echo END; } >> '" +
                                   dir_ / "calls.log" + "'\n" + body);
  }

  // Fails (status 1, printing `output`) when the standard input or the
  // arguments contain `match`; succeeds silently otherwise.
  void failWhen(const std::string& name, const std::string& match, const std::string& output = "fake failure") {
    tool(name, "case \"$* $in\" in *'" + match + "'*) echo '" + output + "'; exit 1;; esac\nexit 0");
  }

  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    std::string text = vopa::testing::ReadFile(dir_ / "calls.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("CALL ", 0) == 0)
        out.push_back({line.substr(5), {}, ""});
      else if (line.rfind("ARG ", 0) == 0)
        out.back().args.push_back(line.substr(4));
      else if (line.rfind("IN ", 0) == 0)
        out.back().input += line.substr(3) + "\n";
    }
    return out;
  }
  // "prog arg arg" per call, for order checks.
  std::vector<std::string> callLines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.argvText());
    return out;
  }
  void clearCalls() { std::remove((dir_ / "calls.log").c_str()); }

  std::string log() const { return log_->text(); }

 private:
  vopa::testing::TempDir dir_;
  vopa::testing::ScopedEnv path_;
  vopa::testing::ScopedEnv config_;
  std::optional<vopa::testing::LogCapture> log_;
};

}  // namespace vopa::vdisk::testing
