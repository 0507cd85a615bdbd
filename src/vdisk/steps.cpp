// The target-shell changes of one command, sent in one run: each run starts
// the shell's interpreter, loads the whole tree and saves the whole
// configuration, so a command pays that once, not once per line.
#include "vdisk/internal.h"

namespace vopa::vdisk::detail {

Status applySteps(const std::vector<TargetStep>& steps, utils::UndoJournal& undo) {
  auto pushUndo = [&](const TargetStep& s) {
    if (s.undo) undo.push(s.undo);
  };
  // A step on its own: its own run and its own failure text.
  auto single = [&](const TargetStep& s) -> Status {
    auto res = executeTargetCLI(s.script, utils::Duration::zero(), s.secrets);
    if (!res.ok()) return Fail(scriptError(s.failure, res, s.secrets));
    pushUndo(s);
    return {};
  };
  if (steps.empty()) return {};
  if (steps.size() == 1) return single(steps.front());

  std::vector<Script> scripts;
  utils::Secrets secrets;
  for (const auto& s : steps) {
    scripts.push_back(s.script);
    secrets.insert(secrets.end(), s.secrets.begin(), s.secrets.end());
  }
  auto res = executeTargetCLIBatch(scripts, secrets);
  if (res.ok()) {
    // The shell reports every line it could not apply: all of them took.
    for (const auto& s : steps) pushUndo(s);
    return {};
  }

  // Which lines took is read back, also after an interruption: their undo
  // depends on it.
  Result<TargetState> after = [] {
    utils::UndoScope scope;
    return readState(/*devices=*/false);
  }();
  if (!after) {
    // Unknown: each undo puts back what was absent before this run.
    for (const auto& s : steps) pushUndo(s);
    return Fail(scriptError(steps.front().failure, res, secrets));
  }
  std::vector<const TargetStep*> left;
  for (const auto& s : steps) {
    if (s.done(*after))
      pushUndo(s);
    else
      left.push_back(&s);
  }
  if (auto st = checkInterrupted(); !st) return st;
  // The rest again one by one, in order: the first that fails is the
  // command's error, in the words of its own run.
  for (const TargetStep* s : left)
    if (auto st = single(*s); !st) return st;
  return {};
}

}  // namespace vopa::vdisk::detail
