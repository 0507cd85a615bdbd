// Which batch applier vopa runs as root: only one that nobody but root can
// have changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_support.h"
#include "vdisk/targetshell.h"

using vopa::vdisk::ApplierDistrust;

namespace {

// Fills in just the owner and the mode, which holds both the file type and the permission bits;
// the other fields stay zero.
struct stat fileStat(uid_t uid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_mode = mode;
  return st;
}

// nullopt means the applier is accepted, otherwise the text gives the reason. The reason prints
// the permission bits in octal without the file type, so S_IFREG | 01777 shows as 1777.
TEST(ApplierDistrust, OnlyRootsOwnExecutableFileRuns) {
  const struct {
    const char* name;
    uid_t uid;
    mode_t mode;
    std::optional<std::string> why;
  } cases[] = {
      {"as installed", 0, S_IFREG | 0755, std::nullopt},
      {"root only", 0, S_IFREG | 0700, std::nullopt},
      {"setuid bits do not matter", 0, S_IFREG | 04755, std::nullopt},
      {"another owner", 1000, S_IFREG | 0755, "属主不是 root (uid 1000)"},
      {"group may write", 0, S_IFREG | 0775, "组或其他用户可写 (权限 0775)"},
      {"others may write", 0, S_IFREG | 0757, "组或其他用户可写 (权限 0757)"},
      {"sticky and world-writable", 0, S_IFREG | 01777, "组或其他用户可写 (权限 1777)"},
      {"not executable", 0, S_IFREG | 0644, "不可执行"},
      {"a directory", 0, S_IFDIR | 0755, "不是普通文件"},
      {"a device", 0, S_IFCHR | 0755, "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplierDistrust(fileStat(c.uid, c.mode)), c.why);
  }
}

// By path: the file's own status, whoever runs the test; a missing file says so.
TEST(ApplierDistrust, ByPathJudgesTheFileItNames) {
  vopa::testing::TempDir dir;
  const std::string path = dir / "vopa-lio-batch";
  for (mode_t mode : {0755, 0775, 0757, 0644}) {
    SCOPED_TRACE(mode);
    vopa::testing::WriteFile(path, "#!/bin/sh\n", mode);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file belongs to whoever runs the test, so the reason differs between users; comparing
    // with the verdict on the same stat result holds for them all.
    EXPECT_EQ(ApplierDistrust(path), ApplierDistrust(st));
    // As root the owner check passes and the mode alone decides: 0755 is accepted, while 0775,
    // 0757 and 0644 are refused.
    if (::geteuid() == 0) {
      EXPECT_EQ(ApplierDistrust(path).has_value(), mode != 0755);
    }
  }
  EXPECT_EQ(ApplierDistrust(dir / "missing"), "无法访问: No such file or directory");
  // The directory may belong to an ordinary user, yet the file type is the reason expected, so the
  // type has to be judged before the owner.
  EXPECT_EQ(ApplierDistrust(dir.path()), "不是普通文件");
}

}  // namespace
