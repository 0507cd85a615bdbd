// vopa and the batch applier it ships agree on what the applier's exit
// statuses mean and on which lock file both take: read from the built
// applier itself, as installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "utils/exec.h"
#include "vdisk/targetshell.h"

namespace vopa::vdisk {
namespace {

TEST(ApplierContract, ExitStatusesAndLockFileAgree) {
  const std::string probe =
      "import sys; sys.path.insert(0, sys.argv[1]); import vopa_lio_batch.cli as c; "
      "print(c.UNAVAILABLE, c.NOT_SAVED, c.LOCK_FILE)";
  auto res = utils::ExecuteCmd(VOPA_TEST_PYTHON3, {"-B", "-c", probe, VOPA_TEST_APPLIER}, std::chrono::seconds(30));
  ASSERT_TRUE(res.ok()) << res.errorText() << ": " << res.output;
  std::istringstream in(res.output);
  int unavailable = -1, notSaved = -1;
  std::string lockFile;
  in >> unavailable >> notSaved >> lockFile;
  EXPECT_EQ(unavailable, kApplierUnavailable);
  EXPECT_EQ(notSaved, kApplierNotSaved);
  // The applier writes the stock shell's /var/run spelling; on Debian that
  // is a link to /run, so both name one file.
  namespace fs = std::filesystem;
  auto resolved = [](const fs::path& p) { return fs::weakly_canonical(p.parent_path()) / p.filename(); };
  EXPECT_EQ(resolved(lockFile), resolved(kTargetCLILock)) << lockFile << " vs " << kTargetCLILock;
}

}  // namespace
}  // namespace vopa::vdisk
