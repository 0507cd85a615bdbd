// Harness for black-box tests: runs the vopa binary and the stand-in tools
// inside sim/sandbox, one fresh simulated appliance per Sandbox object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vopa::e2e {

struct Result {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128+N when killed by signal N
};

// One line of the stand-ins' call log.
struct Call {
  std::string prog;
  std::vector<std::string> argv;  // arguments after the program name
  std::string input;              // what the tool read from standard input
  int status = 0;
  std::string output;  // everything it printed, both streams in order
};

// Holds an exclusive flock on the sandbox's /run/targetcli.lock until
// destroyed, as another admin process would.
class LockHold {
 public:
  explicit LockHold(const std::string& path);
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&&) = delete;
  LockHold(const LockHold&) = delete;
  ~LockHold();
  void release();

 private:
  int fd_ = -1;
};

class Sandbox {
 public:
  // With useXfs a real XFS image is loop-mounted at the configured data
  // path (kEdataPath) for every run.  Throws when not root or when the
  // namespace/mount machinery does not work: such tests must fail, not skip.
  explicit Sandbox(bool useXfs = false);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  static constexpr const char* kTarget = "iqn.2024-01.com.vopa:server.withoutchap";
  static constexpr const char* kChapTarget = "iqn.2024-01.com.vopa:server.chap";
  static constexpr const char* kEdataPath = "/mdata/edata-fs";
  static constexpr const char* kHsmAddress = "127.0.0.1:9999";

  // vopa ARGS... inside the sandbox, `input` on its standard input.
  Result run(const std::vector<std::string>& args, const std::string& input = "");
  // bash -c SCRIPT inside the sandbox (stand-ins on PATH, same mounts).
  Result sh(const std::string& script, const std::string& input = "");
  // Any program inside the sandbox.
  Result exec(const std::vector<std::string>& argv, const std::string& input = "");
  // Runs are killed (whole process group) after this long; default 120 s.
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  const std::string& dir() const { return dir_; }
  std::string configPath() const;
  // The sandbox's configuration; its [iscsi] batchApplier is the one last
  // given to setBatchApplier (the stand-in, kSimApplier, at first).
  std::string defaultConfig() const;
  void setConfig(const std::string& toml);
  // Writes the default configuration with this batch applier ("": none,
  // every rebuild batch goes to targetcli).
  void setBatchApplier(const std::string& path);
  static const std::string kSimApplier;
  // The vopa log file named in the default configuration ("" if absent).
  std::string log() const;

  std::vector<Call> calls(const std::string& prog = "") const;
  void clearCalls();

  // Makes the nth call of `prog` whose "argv joined by spaces\nstdin"
  // contains `match` fail (nth 0: every such call).
  void failNth(const std::string& prog, const std::string& match, int nth, int status,
               const std::string& output);
  // Appends a raw rule (fields: prog, match, nth, status, output, sleep, pass;
  // line: fails one script line of the batch applier stand-in).
  void addFailRule(const nlohmann::json& rule);
  void clearFailures();

  nlohmann::json targetState() const;
  nlohmann::json dmState() const;
  void wipeTarget();
  void wipeDm();
  // A stand-in setting in sim.json, e.g. ("targetcli", "strict").
  void setSimSetting(const std::string& key, const nlohmann::json& value);
  // Makes `holders` outside users hold a device-mapper device open.
  void setDmOpen(const std::string& name, int holders);
  // Gives a device-mapper device another table while it stays in use, as
  // `dmsetup reload` and `resume` would.
  void setDmTable(const std::string& name, const std::string& table);

  // A fake disk /dev/simdisk/NAME of `bytes` (sparse file + size table).
  std::string addDisk(const std::string& name, std::uint64_t bytes);
  // A real loop device over a sparse file; detached by the destructor.
  std::string addLoopDisk(std::uint64_t bytes);

  LockHold holdTargetLock();
  // Waits (up to 30 s) until no outside program of this sandbox runs: those
  // of a killed vopa (a target shell, the devices it was making side by
  // side) run on to their end.
  void waitForOutsidePrograms() const;

  // Rows of a read-only query on the sandbox's /mdata/db/vopa.db, all
  // values as text, NULL as "NULL".
  std::vector<std::vector<std::string>> query(const std::string& sql) const;

 private:
  std::string hostPath(const std::string& rel) const { return dir_ + "/" + rel; }
  nlohmann::json readJson(const std::string& name, nlohmann::json fallback) const;
  void writeJson(const std::string& name, const nlohmann::json& value);

  std::string dir_;
  bool useXfs_;
  std::string applier_ = kSimApplier;
  std::chrono::milliseconds timeout_{120000};
  std::vector<std::string> loopDevices_;
};

// Spawns argv directly (no shell), feeds `input`, collects both streams
// separately; `env` entries ("NAME=value") override the inherited ones.
// Exposed for tests that need a process outside any sandbox.
Result spawn(const std::vector<std::string>& argv, const std::string& input,
             std::chrono::milliseconds timeout, const std::vector<std::string>& env = {});

}  // namespace vopa::e2e
