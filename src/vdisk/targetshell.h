// The one channel to the kernel target: every script vopa sends, the runs
// of targetcli and of the batch applier (with the lock test before each),
// the check that the applier may run at all, and the TargetShell that hands
// a command's lines to one or the other.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/exec.h"
#include "utils/secret.h"
#include "vconfig/config.h"
#include "verror/error.h"

namespace vopa::vdisk {

inline constexpr const char* kTargetCLILock = "/run/targetcli.lock";

// An initiator name as the target keeps it: lower-cased.
std::string LowerIQN(std::string iqn);

// One line, "PATH COMMAND": the command runs in PATH or not at all. With a
// `cd` line first, the stock shell logs a missing path and runs the command
// wherever it stands (where its last run ended), so a host could become a
// target of its own name.
// The command may carry a CHAP password: it lives in wiped memory, and so
// does every text made from it on its way to the shell's standard input.
struct Script {
  std::string path;
  utils::Secret command;
  utils::Secret text() const {
    utils::Secret t(path);
    t += " ";
    t += command.view();
    t += "\n";
    return t;
  }
};

// The scripts sent to the target shell, each built in one place.
namespace scripts {
Script createBackstore(const std::string& dmName);
Script deleteBackstore(const std::string& dmName);
Script createTpgLun(const std::string& target, const std::string& dmName, int64_t lun);
Script deleteTpgLun(const std::string& target, int64_t lun);
Script createTarget(const std::string& target);
Script enableAuthentication(const std::string& chapTarget);
Script createAcl(const std::string& target, const std::string& iqn);
Script deleteAcl(const std::string& target, const std::string& iqn);
Script setChap(const std::string& target, const std::string& iqn, const std::string& user,
               const utils::Secret& password);
Script listAcl(const std::string& target, const std::string& iqn);
Script deleteMappedLun(const std::string& target, const std::string& iqn, int64_t mapped);
// Mapped LUN `mapped` of the ACL pointing at TPG LUN `lun`.
Script createMappedLun(const std::string& target, const std::string& iqn, int64_t mapped, int64_t lun);
std::string LunDir(const std::string& target);                            // /iscsi/%s/tpg1/luns
std::string AclDir(const std::string& target);                            // /iscsi/%s/tpg1/acls
std::string AclPath(const std::string& target, const std::string& iqn);  // /iscsi/%s/tpg1/acls/%s
}  // namespace scripts

// Tests the lock, then runs targetcli with the script on stdin. A run fails
// when the shell exits non-zero or, as the stock shell does after a failed
// line (it logs the error and exits 0), when it wrote anything to standard
// error; `output` keeps both streams in the order written. Lock problems are
// ErrCommandExec values. Inside a utils::UndoScope a busy lock is waited for
// (bounded): clean-up of this run's own work must not be given up.
// `secrets` are masked wherever the text is shown. A zero timeout is the
// configured `iscsi.targetcliTimeout`.
utils::CmdResult executeTargetCLI(const Script& script, utils::Duration timeout = utils::Duration::zero(),
                                  const utils::Secrets& secrets = {});
// Many command lines in one run; the time limit grows with the number of
// lines. The result says whether every line succeeded; which ones did is
// read back from the state.
utils::CmdResult executeTargetCLIBatch(const std::vector<Script>& scripts,
                                       const utils::Secrets& secrets = {});
// The same lines through a batch applier (`program`, an absolute path): one
// process that applies each line as the stock shell would and reports a
// failed one on standard error. Same lock test, time limit, masking and
// reading of standard error as a targetcli batch; a failure text starts
// with the program's file name instead of "targetcli".
utils::CmdResult executeBatchApplier(const std::string& program, const std::vector<Script>& scripts,
                                     const utils::Secrets& secrets = {});
// `targetcli ls /` after the same lock test: the whole tree as text, up to
// kMaxListingOutput (a longer one is a failed run, never a partial tree).
inline constexpr size_t kMaxListingOutput = size_t{64} << 20;
utils::CmdResult listTargetCLI();
// How long an undo step waits for a busy target shell.
inline constexpr utils::Duration kUndoLockWait = std::chrono::seconds(30);

// The time limit of one target-shell run (`iscsi.targetcliTimeout`), set by
// the manager from the configuration it was given.
void SetShellTimeout(utils::Duration timeout);
// Lock-file path, replaceable by tests.
void SetTargetCLILockPathForTest(const std::string& path);

// The applier's exit status when it cannot work here (no rtslib, no target
// in configfs): it did nothing, and targetcli takes the batch.
inline constexpr int kApplierUnavailable = 3;
// Its exit status when it applied the lines but could not save the
// configuration: the running target is right, the file the next boot
// restores is not.
inline constexpr int kApplierNotSaved = 4;
// Why the batch applier at `path` must not be run, or nullopt when it may: a
// regular executable file owned by root that neither its group nor others
// can write. The second form judges a stat result at hand.
std::optional<std::string> ApplierDistrust(const std::string& path);
std::optional<std::string> ApplierDistrust(const struct stat& st);

namespace detail {

// One target-shell line with what is said when it fails on its own.
struct ShellLine {
  Script script;
  std::string failure;     // what the command says when this line fails
  utils::Secrets secrets = {};  // masked wherever the line is shown
};

// The lines of many steps as one run's input.
struct ShellBatch {
  std::vector<Script> scripts;
  utils::Secrets secrets;
};
template <class Line>
ShellBatch collectLines(const std::vector<Line>& lines) {
  ShellBatch b;
  for (const ShellLine& l : lines) {
    b.scripts.push_back(l.script);
    b.secrets.insert(b.secrets.end(), l.secrets.begin(), l.secrets.end());
  }
  return b;
}

// The one way vopa's changes reach the target shell. A batch goes to the
// batch applier when one is configured, installed and root's alone, else to
// targetcli; an applier that says it cannot work here hands the batch (and
// every later one) to targetcli, and one that applied but could not save
// has targetcli save. A line sent alone always goes to targetcli, so its
// failure is told in the shell's own words.
class TargetShell {
 public:
  explicit TargetShell(std::string applier, std::string savedConfig = vconfig::kDefaultSavedConfig)
      : applier_(std::move(applier)), savedConfig_(std::move(savedConfig)) {}
  // The run's result: not ok when a line failed (which ones is read back
  // from the state). An error: the lines were applied but nobody could
  // save them.
  Result<utils::CmdResult> batch(const ShellBatch& b);
  // `made` runs when the line may have taken (also when the run was cut
  // off by the time limit).
  Status single(const ShellLine& l, const std::function<void()>& made = {});
  // The running configuration to the file the boot restores from, through
  // targetcli (waiting for a busy shell, also after an interruption).
  Status save();
  // Whether a batch goes to the applier.
  bool applier();

 private:
  std::string applier_;  // empty: targetcli takes every batch
  std::string savedConfig_;  // what the boot restores
  bool checked_ = false;
};

}  // namespace detail
}  // namespace vopa::vdisk
