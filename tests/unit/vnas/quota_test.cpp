// File-system type from the mount table and the XFS user quota.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vnas/vnas.h"
#include "vnas_env.h"

namespace vopa::vnas {
namespace {

using testing::VnasTest;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

TEST(FilesystemType, ExactMountPointMatchOnly) {
  TempDir tmp;
  const std::string mounts = tmp / "mounts";
  // The "short" line has too few fields and is passed over without an error, so the lines after it
  // still count. The /data2 line shows that runs of blanks and tabs separate fields as one.
  WriteFile(mounts,
            "proc /proc proc rw,nosuid 0 0\n"
            "short /x\n"
            "/dev/sdb1 /edata xfs rw,relatime,attr2,inode64,usrquota 0 0\n"
            "tmpfs /edata tmpfs rw 0 0\n"
            "/dev/sdc1\t /data2 \t\text4   rw 0 0\n"
            "/dev/sde1 /e\\040data\\011x\\134y xfs rw 0 0\n"  // blank, tab and backslash as the kernel writes them
            "/dev/sdd1 /last vfat rw 0 0");  // no final line feed
  struct Case {
    std::string mountPoint;
    std::string want;  // type, or the error text
    bool ok;
  };
  // The mount point is compared as a whole: no prefix, no parent, no trimming of a trailing slash.
  // Escapes are decoded in the table's field and not in the argument, so asking for the escaped
  // spelling finds nothing.
  const std::vector<Case> cases = {
      {"/edata", "xfs", true},  // the earliest line wins
      {"/data2", "ext4", true},
      {"/last", "vfat", true},
      {"/edata/", "未找到挂载点 /edata/", false},
      {"/edata/cipher", "未找到挂载点 /edata/cipher", false},
      {"/ed", "未找到挂载点 /ed", false},
      {"/x", "未找到挂载点 /x", false},
      {"/e data\tx\\y", "xfs", true},
      {"/e\\040data\\011x\\134y", "未找到挂载点 /e\\040data\\011x\\134y", false},
  };
  for (const auto& c : cases) {
    auto got = getFilesystemType(c.mountPoint, mounts);
    if (c.ok) {
      ASSERT_TRUE(got) << c.mountPoint << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.mountPoint;
      EXPECT_EQ(got.error().Code(), std::nullopt);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(FilesystemType, LinesUpTo64KiBAndUnreadableTables) {
  TempDir tmp;
  // The text before the padding is 12 characters long, which brings the line to exactly 65536
  // bytes without its line feed.
  const std::string longest = "a /pad ext4 " + std::string(64 * 1024 - 12, 'o');
  ASSERT_EQ(longest.size(), 64u * 1024);
  WriteFile(tmp / "ok", longest + "\n/dev/sdb1 /edata xfs rw 0 0\n");
  auto fine = getFilesystemType("/edata", tmp / "ok");
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(*fine, "xfs");

  // One byte more, 65537, makes the read fail. The /edata line behind it is not reached, and the
  // caller gets a read error rather than "not found".
  WriteFile(tmp / "long", longest + "o\n/dev/sdb1 /edata xfs rw 0 0\n");
  auto tooLong = getFilesystemType("/edata", tmp / "long");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text().rfind("读取 " + tmp / "long" + " 失败: ", 0), 0u) << tooLong.error().text();

  auto missing = getFilesystemType("/edata", tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "打开 " + tmp / "none" + " 失败: open " + tmp / "none" + ": No such file or directory");

  // Without a second argument the system's own mount table is read.
  auto real = getFilesystemType("/proc");
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(*real, "proc");
}

class QuotaTest : public VnasTest {};

TEST_F(QuotaTest, RealXfsRunsTheLimitCommand) {
  // A fatal assertion inside a helper returns from the helper alone; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(MountXfs());
  auto s = box500().setUserQuota(dataPath(), 102400);
  ASSERT_TRUE(s) << s.error().text();
  auto c = calls("xfs_quota");
  ASSERT_EQ(c.size(), 1u);
  // The whole limit command is a single argument after -c, and the mount point is the last one.
  // 102400 KiB is a hard limit of 100 MiB.
  EXPECT_EQ(c[0].args,
            (std::vector<std::string>{"-x", "-c", "limit -u bsoft=0 bhard=102400K isoft=0 ihard=0 500", dataPath()}));
  EXPECT_EQ(c[0].input, "");

  // 1048576 KiB is 1 GiB, more than the mounted image holds. The count below stays at 1, so the
  // size is checked before the tool is run.
  auto big = box500().setUserQuota(dataPath(), 1048576);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), 1012);
  EXPECT_EQ(big.error().text().rfind("参数错误,配额大小 (1 GB) 不能大于挂载分区总空间 (0.", 0), 0u)
      << big.error().text();
  EXPECT_EQ(calls("xfs_quota").size(), 1u);

  // The path is looked up in the mount table exactly as given, so callers must pass the mount
  // point without a trailing slash. This is code 1002, not the parameter error 1012.
  auto slash = box500().setUserQuota(dataPath() + "/", 1024);
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().Code(), 1002);
  EXPECT_EQ(slash.error().text(), "出现未知错误,获取文件系统类型失败: 未找到挂载点 " + dataPath() + "/");
}

TEST_F(QuotaTest, SizeCheckAgainstTenGiB) {
  // tmpfs of 10 GiB: f_bsize 4096, f_blocks 2621440; the table says xfs.
  ASSERT_NO_FATAL_FAILURE(MountTmpfs("10g"));
  // The type comes from this table and the size from the file system itself, so a tmpfs of known
  // size can stand in for a large XFS partition.
  WriteFile(dir_ / "mounts", "/dev/sdb1 " + dataPath() + " xfs rw,usrquota 0 0\n");
  // 2621440 blocks of 4 KiB are 10485760 KiB, so this quota equals the partition and is still
  // accepted.
  auto equal = box500().setUserQuota(dataPath(), 10485760, dir_ / "mounts");
  ASSERT_TRUE(equal) << equal.error().text();
  EXPECT_EQ(callLines("xfs_quota"), (std::vector<std::string>{
                                        "xfs_quota -x -c limit -u bsoft=0 bhard=10485760K isoft=0 ihard=0 500 " +
                                        dataPath()}));
  auto over = box500().setUserQuota(dataPath(), 11534336, dir_ / "mounts");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "参数错误,配额大小 (11 GB) 不能大于挂载分区总空间 (10.00 GB)");
  // One KiB too much is refused, although the message shows 10 GB on both sides: 10485761 /
  // 1048576 is 10 in whole numbers. The comparison is therefore finer than the figures printed.
  auto oneMore = box500().setUserQuota(dataPath(), 10485761, dir_ / "mounts");
  ASSERT_FALSE(oneMore);
  EXPECT_EQ(oneMore.error().text(), "参数错误,配额大小 (10 GB) 不能大于挂载分区总空间 (10.00 GB)");
}

TEST_F(QuotaTest, NonXfsUnreadableAndFailingTool) {
  ASSERT_NO_FATAL_FAILURE(MountTmpfs("64m"));
  auto tmpfs = box500().setUserQuota(dataPath(), 1024);
  ASSERT_FALSE(tmpfs);
  EXPECT_EQ(tmpfs.error().text(), "出现未知错误,文件系统类型需要为xfs格式");
  EXPECT_NE(log().find("level=debug msg=\"文件系统类型为 tmpfs，跳过配额设置\" module=vnas"), std::string::npos)
      << log();

  // The table vouches for a directory that does not exist, so the type check passes and statfs is
  // the step that fails.
  WriteFile(dir_ / "mounts", "/dev/sdx /no/such/dir xfs rw 0 0\n");
  auto gone = box500().setUserQuota("/no/such/dir", 1024, dir_ / "mounts");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "出现未知错误,获取挂载点统计信息失败: statfs /no/such/dir: No such file or directory");
  EXPECT_NE(log().find("level=warning msg=\"获取挂载点 /no/such/dir 的统计信息失败: statfs /no/such/dir: No such file "
                       "or directory\""),
            std::string::npos)
      << log();
  EXPECT_TRUE(calls("xfs_quota").empty());

  // The tmpfs has to go first, since the XFS image is mounted on the same data path.
  UnmountData();
  ASSERT_NO_FATAL_FAILURE(MountXfs());
  failWhen("xfs_quota", "limit", "xfs_quota: cannot set limits: Function not implemented");
  auto tool = box500().setUserQuota(dataPath(), 1024);
  ASSERT_FALSE(tool);
  // A failing tool gives an error without a code; its exit status and output, final line feed
  // included, go into the text.
  EXPECT_EQ(tool.error().Code(), std::nullopt);
  EXPECT_EQ(tool.error().text(),
            "setquota 执行失败: exit status 1, 输出: xfs_quota: cannot set limits: Function not implemented\n");
}

}  // namespace
}  // namespace vopa::vnas
