// Fixture for the host and mapping lifecycles: a fake `targetcli` first on
// PATH that logs every script and answers from a rule table, a temporary
// configuration naming two targets, a private lock file and a fresh database.
#pragma once

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "row_manager.h"
#include "test_support.h"
#include "../../script_lines.h"
#include "utils/interrupt.h"
#include "vconfig/config.h"
#include "vdisk/state.h"
#include "vdisk/targetshell.h"
#include "vdisk/vdisk.h"

namespace vopa::hostmap_test {

namespace lines = ::vopa::testing::lines;

using vopa::testing::ReadFile;
using vopa::testing::ScopedEnv;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

inline constexpr const char* kPlain = "iqn.2024-01.test.vopa:plain";
inline constexpr const char* kChap = "iqn.2024-01.test.vopa:chap";

// The fake flattens its script to one line ("PATH command|"), appends that line
// to the call log, and answers with the first rule whose pattern is contained
// in the line: its exit status and output. Without a matching rule it
// succeeds silently. Arguments would show up as "argv:..." lines.
inline std::string fakeTargetCLI(const std::string& dir) {
  return "in=$(cat)\n"
         "flat=$(printf '%s\\n' \"$in\" | tr '\\n' '|')\n"
         "[ $# -eq 0 ] || printf 'argv:%s\\n' \"$*\" >> '" + dir + "/calls'\n"
         "printf '%s\\n' \"$flat\" >> '" + dir + "/calls'\n"
         // What a run does to the target's state, for the runs a test names.
         "for e in '" + dir + "'/effects/*; do\n"
         "  [ -f \"$e\" ] || continue\n"
         "  { IFS= read -r pat; body=$(cat); } < \"$e\"\n"
         "  case \"$flat\" in *\"$pat\"*) sh -c \"$body\";; esac\n"
         "done\n"
         // A signal to vopa while this script runs, as Ctrl-C would send it.
         "if [ -f '" + dir + "/interrupt' ]; then pat=$(cat '" + dir + "/interrupt');\n"
         "  case \"$flat\" in *\"$pat\"*) kill -INT $PPID;; esac; fi\n"
         "for r in '" + dir + "'/rules/*; do\n"
         "  [ -f \"$r\" ] || continue\n"
         "  { IFS= read -r pat; IFS= read -r code; body=$(cat); } < \"$r\"\n"
         "  case \"$flat\" in *\"$pat\"*) [ -n \"$body\" ] && printf '%s\\n' \"$body\"; exit \"$code\";; esac\n"
         "done\n"
         "exit 0";
}

class TargetFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ::mkdir((tmp / "bin").c_str(), 0755);
    ::mkdir((tmp / "rules").c_str(), 0755);
    ::mkdir((tmp / "effects").c_str(), 0755);
    vopa::testing::FakeProgram(tmp / "bin", "targetcli", fakeTargetCLI(tmp.path()));
    const char* oldPath = std::getenv("PATH");
    pathEnv.emplace("PATH", tmp / "bin" + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    writeConfig(kPlain, kChap);
    configEnv.emplace("VOPA_CONFIG", tmp / "vopa.toml");
    vdisk::SetTargetCLILockPathForTest(tmp / "targetcli.lock");
    // The target's state is read from this tree; the fake shell never
    // changes it, so each test lays out what a step is to find.
    std::filesystem::create_directories(tmp / "cfs/iscsi");
    vdisk::SetConfigfsRootForTest(tmp / "cfs");
    auto m = vdisk::NewVdiskManagerAt(tmp / "vopa.db");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    mgr = std::move(*m);
  }
  // The configuration record outlives the test: leave it as a fresh process has it.
  void TearDown() override {
    if (interrupts_) {
      utils::ClearInterruptForTest();
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    }
    (void)mgr.Close();
    vdisk::SetTargetCLILockPathForTest(vdisk::kTargetCLILock);
    vdisk::SetConfigfsRootForTest(vdisk::kConfigfsTarget);
  }

  void writeConfig(const std::string& plain, const std::string& chap) {
    WriteFile(tmp / "vopa.toml", "[iscsi]\ntargetName = \"" + plain + "\"\nchapTargetName = \"" + chap +
                                     "\"\n[log]\nfilePath = \"\"\n");
  }

  // Scripts whose flattened text contains `pattern` exit with `code` and print `output`.
  void rule(const std::string& pattern, int code, const std::string& output = "") {
    char name[32];
    std::snprintf(name, sizeof name, "rules/r%03d", ++rules_);
    WriteFile(tmp / name, pattern + "\n" + std::to_string(code) + "\n" + output);
  }
  // Scripts whose flattened text contains `pattern` run `shell` (sh -c)
  // first, whatever they answer: a run that changed the state part-way.
  void effectOn(const std::string& pattern, const std::string& shell) {
    char name[32];
    std::snprintf(name, sizeof name, "effects/e%03d", ++rules_);
    WriteFile(tmp / name, pattern + "\n" + shell);
  }
  // The same change as stateLun, made by a run.
  std::string lunEffect(const std::string& target, int k, const std::string& backstore) const {
    const std::string dir = tpgDir(target) + "/lun/lun_" + std::to_string(k);
    return "mkdir -p '" + dir + "' && ln -s '../../../../../core/iblock_0/" + backstore + "' '" + dir + "/port'";
  }
  void failOn(const std::string& pattern, const std::string& output = "boom") { rule(pattern, 1, output); }
  void clearRules() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "rules", ec)) std::filesystem::remove(e.path(), ec);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = ReadFile(tmp / "calls");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  void clearCalls() { ::unlink((tmp / "calls").c_str()); }

  // ---- the target's state as configfs shows it ----
  std::string tpgDir(const std::string& target) const { return tmp / ("cfs/iscsi/" + target + "/tpgt_1"); }
  // TPG LUN `k` of `target` exporting block backstore `backstore`.
  void stateLun(const std::string& target, int k, const std::string& backstore) {
    const std::string dir = tpgDir(target) + "/lun/lun_" + std::to_string(k);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("../../../../../core/iblock_0/" + backstore, dir + "/port");
  }
  // The ACL of `iqn` on `target`, with these credentials.
  void stateAcl(const std::string& target, const std::string& iqn, const std::string& user = "",
                const std::string& password = "") {
    const std::string dir = tpgDir(target) + "/acls/" + iqn;
    std::filesystem::create_directories(dir + "/auth");
    WriteFile(dir + "/auth/userid", user);
    WriteFile(dir + "/auth/password", password);
  }
  // Mapped LUN `m` of the ACL pointing at TPG LUN `k`.
  void stateMapped(const std::string& target, const std::string& iqn, int m, int k) {
    const std::string dir = tpgDir(target) + "/acls/" + iqn + "/lun_" + std::to_string(m);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("../../../../lun/lun_" + std::to_string(k), dir + "/link");
  }
  void clearState() {
    std::filesystem::remove_all(tmp / "cfs/iscsi");
    std::filesystem::create_directories(tmp / "cfs/iscsi");
  }

  // The script containing `pattern` sends SIGINT to the test process, whose
  // handlers are installed until TearDown.
  void interruptOn(const std::string& pattern) {
    utils::InstallInterruptHandlers();
    interrupts_ = true;
    WriteFile(tmp / "interrupt", pattern);
  }

  // Runs a SQL statement on the fixture's database (failure injection by trigger).
  void sql(const std::string& text) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(mgr.DB(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  TempDir tmp;
  std::optional<ScopedEnv> pathEnv;
  std::optional<ScopedEnv> configEnv;
  vdisk::testing::RowManager mgr;

 private:
  int rules_ = 0;
  bool interrupts_ = false;
};

// Holds the targetcli lock the way another process working on the target would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

// Script lines as the fake logs them: each ended by "|".
inline std::string createAcl(const std::string& t, const std::string& iqn) { return lines::createAcl(t, iqn) + "|"; }
inline std::string deleteAcl(const std::string& t, const std::string& iqn) { return lines::deleteAcl(t, iqn) + "|"; }
inline std::string listAcl(const std::string& t, const std::string& iqn) { return lines::listAcl(t, iqn) + "|"; }
inline std::string deleteMapped(const std::string& t, const std::string& iqn, int lun) {
  return lines::deleteMapped(t, iqn, lun) + "|";
}
inline std::string createMapped(const std::string& t, const std::string& iqn, int lun) {
  return lines::createMapped(t, iqn, lun) + "|";
}
inline std::string createMapped(const std::string& t, const std::string& iqn, int m, int lun) {
  return lines::createMapped(t, iqn, m, lun) + "|";
}
inline std::string setChap(const std::string& t, const std::string& iqn, const std::string& u, const std::string& p) {
  return lines::setChap(t, iqn, u, p) + "|";
}
inline std::string createLun(const std::string& t, int lun) { return lines::createLun(t, lun) + "|"; }
inline std::string deleteLun(const std::string& t, int lun) { return lines::deleteLun(t, lun) + "|"; }
inline std::string deleteBackstore(int lun) { return lines::deleteBackstore(lun) + "|"; }

}  // namespace vopa::hostmap_test
