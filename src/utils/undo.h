// The undo journal of one state-changing command: after each step that
// changed something the command pushes how to take that change back; at the
// end it commits. A journal that goes out of scope uncommitted (a failed
// step, an interruption, a failed row write, any early return) runs its
// steps in reverse order, inside an UndoScope so that the interruption that
// caused the failure does not stop the clean-up.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "utils/interrupt.h"
#include "verror/error.h"

namespace vopa::utils {

class UndoJournal {
 public:
  using Step = std::function<Status()>;

  UndoJournal() = default;
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;
  ~UndoJournal() { (void)rollback(); }

  // `step` puts back one change; a failed step does not stop the next one,
  // whose change may still be taken back.
  void push(Step step) { steps_.push_back(std::move(step)); }
  // Everything stays as made.
  void commit() { steps_.clear(); }
  // Undoes every pushed step, newest first, once; the errors of the steps
  // that failed, newest first. What is really left is for the caller to read
  // back: a step may fail and its change still be gone, or the reverse.
  std::vector<verror::Error> rollback() {
    std::vector<verror::Error> failed;
    if (steps_.empty()) return failed;
    UndoScope scope;
    auto steps = std::move(steps_);
    steps_.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
      if (auto st = (*it)(); !st) failed.push_back(st.error());
    return failed;
  }
  bool empty() const { return steps_.empty(); }

 private:
  std::vector<Step> steps_;
};

}  // namespace vopa::utils
