// The target-shell changes of one command or of a rebuild's phase, sent in
// one run: each run starts an interpreter and saves the whole configuration,
// and a targetcli run also loads the whole tree first, so a command pays
// that once, not once per line, and through the batch applier without the
// tree. On failure the state read back says what took and what the undo
// must take away.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/log.h"
#include "vdisk/internal.h"

namespace vopa::vdisk::detail {

Status CommandUndo::finish(Status st) {
  if (st) {
    commit();
    return st;
  }
  const auto failed = journal_.rollback();
  for (const auto& e : failed) utils::ProcessLog().infof("撤销步骤失败: {}", e.text());
  if (made_.empty()) return st;
  auto made = std::move(made_);
  made_.clear();
  // Judged by what is there, not by the steps' results: a failed step's
  // object may have gone with another (a TPG LUN takes its mapped LUNs),
  // and a step that ran may not have taken.
  Result<TargetState> after = [&] {
    utils::UndoScope scope;
    return readState(scope_);
  }();
  std::string note;
  if (!after) {
    note = fmt::format("撤销结果无法核实 (读取状态失败: {})", after.error().text());
  } else {
    // Newest first, the order they would be taken away in.
    std::vector<std::string> left, missing;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (it->there(*after)) (it->restores ? missing : left).push_back(it->name);
    if (left.empty() && missing.empty()) return st;
    std::vector<std::string> parts;
    if (!left.empty()) parts.push_back(fmt::format("仍留有: {}", fmt::join(left, "、")));
    if (!missing.empty()) parts.push_back(fmt::format("未恢复: {}", fmt::join(missing, "、")));
    note = fmt::format("撤销未完成，{}", fmt::join(parts, "；"));
  }
  utils::ProcessLog().warnf("{} [err={}]", note, st.error().text());
  return Fail(withNote(st.error(), note));
}

Status applySteps(TargetShell& shell, const std::vector<TargetStep>& steps, CommandUndo& undo) {
  auto pushUndo = [&](const TargetStep& s) {
    if (!s.undo) return;
    Made made{s.made, {}, s.restores};
    if (!s.made.empty()) made.there = s.done;
    undo.push(s.undo, std::move(made));
  };
  if (steps.empty()) return {};
  // Without the applier a single step is its own run already.
  auto alone = [&](const TargetStep& s) { return shell.single(s, [&] { pushUndo(s); }); };
  if (steps.size() == 1 && !shell.applier()) return alone(steps.front());

  const ShellBatch b = collectLines(steps);
  auto res = shell.batch(b);
  if (res && res->ok()) {
    // The shell reports every line it could not apply: all of them took.
    for (const auto& s : steps) pushUndo(s);
    return {};
  }

  // Which lines took is read back, also after an interruption: their undo
  // depends on it.
  Result<TargetState> after = [] {
    utils::UndoScope scope;
    StateScope all;
    all.devices = false;
    return readState(all);
  }();
  if (!after) {
    // Unknown: each undo puts back what was absent before this run.
    for (const auto& s : steps) pushUndo(s);
    return Fail(res ? scriptError(steps.front().failure, *res, b.secrets) : res.error());
  }
  std::vector<const TargetStep*> left;
  for (const auto& s : steps) {
    if (s.done(*after))
      pushUndo(s);
    else
      left.push_back(&s);
  }
  // Applied everywhere but saved nowhere: the command fails, and its undo
  // (through targetcli, which saves) puts the saved file right again.
  if (!res) return Fail(res.error());
  // Cut off by the time limit: whatever it made, it may not have saved it.
  // The command fails with the limit's text and takes back what took.
  if (res->timedOut) {
    const TargetStep& first = left.empty() ? steps.front() : *left.front();
    return Fail(scriptError(first.failure, *res, b.secrets));
  }
  if (auto st = checkInterrupted(); !st) return st;
  // The rest again one by one, in order: the first that fails is the
  // command's error, in the words of its own run.
  for (const TargetStep* s : left)
    if (auto st = alone(*s); !st) return st;
  return {};
}

}  // namespace vopa::vdisk::detail
