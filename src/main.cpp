#include <cstdio>

#include "cmd/cli.h"

int main(int argc, char** argv) {
  // Progress lines must show as they are printed, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vopa::cmd::InitCommands();
  vopa::cmd::initLog();
  return vopa::cmd::Execute(argc, argv);
}
