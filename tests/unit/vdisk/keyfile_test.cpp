// The root-only copies of removed devices' tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"
#include "vdisk/keyfile.h"

namespace {

namespace fs = std::filesystem;
using vopa::vdisk::KeepTable;
using vopa::vdisk::KeptKeysDir;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask keeps
// setuid, setgid and sticky, so a stray special bit also fails the comparison with 0700 or 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeptKeys, EachTableInItsOwnOwnerOnlyFile) {
  vopa::testing::TempDir dir;
  // No database file is made here; the path only decides where the kept-keys folder goes, which is
  // beside it.
  const std::string db = dir.path() + "/vopa.db";
  const vopa::utils::Secret table("0 8 crypt aes-cbc-plain64 00112233 0 7:1 0\n");
  auto first = KeepTable(db, "ulvo_vol_2", table);
  // Same device name and same table as the first call, so nothing in the input tells the two
  // copies apart.
  auto second = KeepTable(db, "ulvo_vol_2", table);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*first, *second);  // never written over
  EXPECT_EQ(KeptKeysDir(db), dir.path() + "/kept-keys");
  EXPECT_EQ(modeOf(KeptKeysDir(db)), 0700u);
  for (const auto& p : {*first, *second}) {
    EXPECT_EQ(fs::path(p).parent_path(), KeptKeysDir(db));
    EXPECT_TRUE(fs::path(p).filename().string().starts_with("ulvo_vol_2-")) << p;
    EXPECT_EQ(modeOf(p), 0600u);
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), table.view());
  }
}

// A folder others could read, or a link planted in its place, is refused:
// the caller then keeps the device.
TEST(KeptKeys, AnUnsafeFolderIsRefused) {
  const vopa::utils::Secret table("0 8 crypt aes-cbc-plain64 00112233 0 7:1 0\n");
  {
    vopa::testing::TempDir dir;
    fs::create_directory(dir.path() + "/kept-keys");
    // Set explicitly because the mode create_directory gives depends on the umask.
    fs::permissions(dir.path() + "/kept-keys", fs::perms(0755));
    auto r = KeepTable(dir.path() + "/vopa.db", "ulvo_vol_1", table);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("不是只有属主可访问的目录"), std::string::npos) << r.error().text();
  }
  {
    vopa::testing::TempDir dir;
    fs::create_directory(dir.path() + "/elsewhere");
    // The link's target has the accepted mode 0700, so the refusal has to come from the link
    // itself.
    fs::permissions(dir.path() + "/elsewhere", fs::perms(0700));
    fs::create_directory_symlink(dir.path() + "/elsewhere", dir.path() + "/kept-keys");
    EXPECT_FALSE(KeepTable(dir.path() + "/vopa.db", "ulvo_vol_1", table));
    EXPECT_TRUE(fs::is_empty(dir.path() + "/elsewhere"));
  }
  {
    // Nothing read, nothing kept: the caller keeps the device.
    vopa::testing::TempDir dir;
    // No folder was prepared, a case the first test shows to succeed, so only the empty table can
    // cause this refusal.
    EXPECT_FALSE(KeepTable(dir.path() + "/vopa.db", "ulvo_vol_1", vopa::utils::Secret()));
  }
}

}  // namespace
