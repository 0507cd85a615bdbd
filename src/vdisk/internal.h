// Pieces the vdisk sources share and nobody outside them sees: the texts of
// failed runs and failed statements, the configuration read of an operation,
// a command's steps and their undo, and the one-row and list queries.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "database/query.h"
#include "utils/exec.h"
#include "utils/interrupt.h"
#include "utils/text.h"
#include "utils/undo.h"
#include "vconfig/config.h"
#include "vdisk/state.h"
#include "vdisk/targetshell.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk::detail {

inline constexpr const char* kVolumeTable = "tbl_volume";
inline constexpr const char* kHostTable = "tbl_host";
inline constexpr const char* kMappingTable = "tbl_mapping";

// "<what>: <run error>, 输出: <output>" of a failed run, with the secrets
// masked in both parts (the target shell echoes parameter values, dmsetup
// may quote its table).
inline std::string runDetail(std::string_view what, const utils::CmdResult& res,
                             const utils::Secrets& secrets = {}) {
  return fmt::format("{}: {}, 输出: {}", what, utils::MaskSecrets(res.errorText(), secrets),
                     utils::MaskSecrets(res.output, secrets));
}

// The same text as an ErrCommandExec value; a run refused for a held lock
// stays a busy error.
inline Error scriptError(std::string_view what, const utils::CmdResult& res,
                         const utils::Secrets& secrets = {}) {
  const bool busy = !res.ok() && res.status.error().is(verror::Kind::Busy);
  return verror::ErrCommandExec.WrapMsg(runDetail(what, res, secrets))
      .As(busy ? verror::Kind::Busy : verror::Kind::Tool);
}

// A failed statement: `what` already ends in ": ".
inline Error dbError(const std::string& what, const Error& e) { return verror::ErrUnknown.WrapMsg(what + e.text()); }

// One undo line through targetcli, waiting for a busy shell (see
// UndoScope). Its failure is told, but what is left is judged from the
// state read back afterwards.
inline Status undoLine(const Script& script, std::string_view what, const utils::Secrets& secrets = {}) {
  auto res = executeTargetCLI(script, utils::Duration::zero(), secrets);
  if (!res.ok()) return Fail(scriptError(what, res, secrets));
  return {};
}

// `e` with `note` after its detail, where every output shows it (after a
// tool's output, without its closing line break).
inline Error withNote(Error e, const std::string& note) {
  const auto joined = [&note](const std::string& detail) {
    const size_t end = detail.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? note : detail.substr(0, end + 1) + "；" + note;
  };
  if (e.Err())
    e.setErr(std::make_shared<const Error>(Error::Plain(joined(e.Err()->text()), e.Err()->kind())));
  else
    e.setWrapMessage(joined(e.WrapMessage()));
  return e;
}

// An object a command made, as its failure names it when the undo did not
// take it away ("backstore ulvo_vol_4"), and how the state shows it there.
struct Made {
  std::string name;
  std::function<bool(const TargetState&)> there;  // empty: nothing to look for
  // The undo puts back what the command removed: `there` then tells that
  // it is still missing.
  bool restores = false;
};

// The undo of a command that makes objects. On failure the journal runs
// (newest first, also after an interruption), then the state is read back
// with the command's scope and every object of this run still there (or
// removed and not put back) is named: in the error (so in the output and
// the audit row) and in the log at warn level. Nothing left: the error
// stays as it was.
class CommandUndo {
 public:
  explicit CommandUndo(StateScope scope) : scope_(std::move(scope)) {}
  void push(utils::UndoJournal::Step step, Made made = {}) {
    journal_.push(std::move(step));
    if (made.there) made_.push_back(std::move(made));
  }
  void commit() {
    journal_.commit();
    made_.clear();
  }
  // A success commits; a failure is undone and returned as described above.
  Status finish(Status st);

 private:
  utils::UndoJournal journal_;
  StateScope scope_;
  std::vector<Made> made_;
};

// Checked before a run commits its row: an interruption that arrived during
// the last outside step still turns the command into a failure with undo.
inline Status checkInterrupted() {
  if (auto st = utils::CheckInterrupted(); !st) return Fail(verror::ErrCommandExec.Wrap(st.error()));
  return {};
}

// The target's state as a lifecycle reads it before its first change; a
// failed read is a failed command that changed nothing.
inline Result<TargetState> readState(const StateScope& scope) {
  auto st = ReadTargetState(scope);
  if (!st) return Fail(st.error().Code() ? st.error() : verror::ErrCommandExec.Wrap(st.error()));
  return st;
}

// A step that found something else where it would make its object: the
// command stops before any change and says what is there.
inline Error foreignError(std::string_view what, const Finding& f) {
  return verror::ErrCommandExec.WrapMsg(fmt::format("{}: {}，未作改动", what, f.detail)).As(verror::Kind::Conflict);
}

// One change a command makes on the target, as one script line.
struct TargetStep : ShellLine {
  std::function<bool(const TargetState&)> done;  // the state shows the change made
  std::function<Status()> undo;                  // how to take it back; empty: nothing
  std::string made;  // the object an undo leaves, named; `done` tells it is still there
  bool restores = false;  // `made` is what the step removes and its undo puts back
};

// Sends the steps in one run (see TargetShell) and pushes the undo of each
// one made. After a failed run the state is read back: the steps it shows
// made are kept (their undo pushed), the others are sent again one by one
// in order through targetcli, and the first of those that fails is the
// error, in the words of its own run (as when every step had its own run).
Status applySteps(TargetShell& shell, const std::vector<TargetStep>& steps, CommandUndo& undo);
inline Status applySteps(const vconfig::Config& cfg, const std::vector<TargetStep>& steps, CommandUndo& undo) {
  TargetShell shell(cfg.ISCSI.BatchApplier, cfg.ISCSI.SavedConfigFile);
  return applySteps(shell, steps, undo);
}

inline Error configError(const Error& e) { return verror::ErrParam.WrapMsg("读取配置文件失败: " + e.text()); }

// The shared reading queries, for the row types of this component.
template <class T>
Result<std::optional<T>> queryOne(sqlite3* db, const std::string& sql, const std::string& value,
                                  Result<T> (*scan)(const database::Stmt&)) {
  return database::QueryOne(db, sql, value, scan);
}
template <class T>
Result<std::vector<T>> queryList(sqlite3* db, const std::string& sql, const std::vector<database::Value>& values,
                                 Result<T> (*scan)(const database::Stmt&), const std::string& what) {
  return database::QueryList(db, sql, values, scan, what);
}

}  // namespace vopa::vdisk::detail
