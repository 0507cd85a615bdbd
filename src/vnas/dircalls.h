// The system calls of the safe-box directory step, gathered so that a test
// can make one of them fail the way a full disk, a read-only or a
// root-squashed data file system makes it fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vopa::vnas::detail {

struct DirCalls {
  int (*mkdir)(const char*, mode_t) = ::mkdir;
  int (*fchmod)(int, mode_t) = ::fchmod;
  int (*fchown)(int, uid_t, gid_t) = ::fchown;
};

// The calls makeDirs uses; the real ones unless a test replaced them.
DirCalls& dirCalls();

}  // namespace vopa::vnas::detail
