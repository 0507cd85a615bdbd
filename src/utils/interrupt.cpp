#include "utils/interrupt.h"

#include <signal.h>

#include <cstring>

#include <fmt/format.h>

namespace vopa::utils {
namespace {

volatile sig_atomic_t gSignal = 0;
thread_local int gUndoDepth = 0;  // per thread: a worker's run is not an undo step

extern "C" void onInterrupt(int sig) {
  if (gSignal == 0) gSignal = sig;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait should notice
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool Interrupted() { return gSignal != 0; }
int InterruptSignal() { return gSignal; }

Status CheckInterrupted() {
  if (gSignal == 0 || gUndoDepth > 0) return {};
  return FailText(fmt::format("interrupted: {}", ::strsignal(gSignal)));
}

void RaiseInterruptForTest(int sig) { gSignal = sig; }
void ClearInterruptForTest() { gSignal = 0; }

bool InUndoScope() { return gUndoDepth > 0; }

UndoScope::UndoScope() { ++gUndoDepth; }
UndoScope::~UndoScope() { --gUndoDepth; }

}  // namespace vopa::utils
