#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>

#include "cmd/cli.h"
#include "utils/interrupt.h"
#include "vconfig/config.h"

int main(int argc, char** argv) {
  // Volume keys and passwords pass through this process's memory: no core
  // file may carry them, whatever the system's core settings.
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Progress lines must show as they are printed, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The one read of the configuration; every command that needs it is given it.
  const auto cfg = vopa::vconfig::Load();
  if (!cfg) {
    vopa::cmd::ReportConfigFailure(cfg.error(), argc, argv);
    return 1;
  }
  vopa::cmd::InitCommands(*cfg);
  vopa::cmd::initLog(*cfg);
  int status = vopa::cmd::Execute(argc, argv);
  // A command stopped by SIGINT, SIGTERM or SIGHUP has undone its work and
  // reported it; the caller still learns that it was interrupted.
  if (status == 0 && vopa::utils::Interrupted()) status = 128 + vopa::utils::InterruptSignal();
  return status;
}
