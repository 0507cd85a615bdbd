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

namespace vopa::utils {

class UndoJournal {
 public:
  UndoJournal() = default;
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;
  ~UndoJournal() { rollback(); }

  // `step` puts back one change; its own failure is not examined (there is
  // nothing left to fall back on), the next step runs regardless.
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Everything stays as made.
  void commit() { steps_.clear(); }
  // Undoes every pushed step, newest first, once.
  void rollback() {
    if (steps_.empty()) return;
    UndoScope scope;
    auto steps = std::move(steps_);
    steps_.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }
  bool empty() const { return steps_.empty(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace vopa::utils
