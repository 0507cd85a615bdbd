// Interruption of a state-changing command (SIGINT, SIGTERM, SIGHUP). The
// signal only raises a flag: the outside program that is running finishes
// (it has its own process group), and the runner then refuses to start any
// further step, so the command takes its failure path and undoes its own
// work. Undo steps run inside an UndoScope, which the flag does not stop.
#pragma once

#include "verror/error.h"

namespace vopa::utils {

// Catches the three signals for the rest of the process. Idempotent.
void InstallInterruptHandlers();
// True once one of the signals arrived.
bool Interrupted();
// The signal that arrived, 0 when none.
int InterruptSignal();
// Failure to return when interrupted outside an undo scope, success otherwise.
Status CheckInterrupted();
// Raises the flag as the handler does (tests).
void RaiseInterruptForTest(int sig);
void ClearInterruptForTest();

// True while an UndoScope is alive.
bool InUndoScope();

// While one is alive, CheckInterrupted succeeds: clean-up of what this run
// made must not be stopped by the interruption that caused it.
class UndoScope {
 public:
  UndoScope();
  ~UndoScope();
  UndoScope(const UndoScope&) = delete;
  UndoScope& operator=(const UndoScope&) = delete;
};

}  // namespace vopa::utils
