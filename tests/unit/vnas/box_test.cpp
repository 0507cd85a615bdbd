// Safe boxes: paths, directories with their modes, owners and link, the key
// and its SM3 check value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "vnas/dircalls.h"
#include "vnas/vnas.h"
#include "vnas_env.h"

namespace vopa::vnas {
namespace {

using testing::ClearDir;
using testing::meta;
using testing::MountedManagerTest;
using testing::VnasTest;
using vopa::testing::WriteFile;

// No directories exist for these cases, so the expected results come from the text of the path
// alone: "//edata//x/../" loses x without x having to exist.
TEST(BoxPath, JoinsAndCleansLexically) {
  struct Case {
    std::string edata;
    int64_t suid;
    std::string cipher;
  };
  // A rooted path swallows a surplus "..", so "/.." ends as "/cipher/user500". A relative one
  // cannot: in "rel/../.." the first ".." cancels rel and the second stays in front. An empty data
  // path gives a relative result with no leading slash.
  const std::vector<Case> cases = {
      {"/edata", 500, "/edata/cipher/user500"},
      {"/edata/", 500, "/edata/cipher/user500"},
      {"//edata//x/../", 501, "/edata/cipher/user501"},
      {"/edata/./a/./", 7, "/edata/a/cipher/user7"},
      {"/..", 500, "/cipher/user500"},
      {"", 500, "cipher/user500"},
      {"rel/../..", 500, "../cipher/user500"},
  };
  for (const auto& c : cases) {
    BoxInfo b;
    // Suid has to be set first: SetBoxPath is handed just the data path and takes the number in
    // "userN" from the box.
    b.Suid = c.suid;
    b.SetBoxPath(c.edata);
    EXPECT_EQ(b.EdataCipherPath, c.cipher) << c.edata;
    // The two paths under /mdata depend on Suid alone, so they are the same for every spelling of
    // the data path.
    EXPECT_EQ(b.MountCipherPath, "/mdata/edata/cipher/user" + std::to_string(c.suid));
    EXPECT_EQ(b.MountPlainPath, "/mdata/edata/plain/user" + std::to_string(c.suid));
    EXPECT_EQ(b.EdataMnt, "");
  }
}

// sm3Hex hashes the characters it is given. "abcd" repeated counts as letters, not as hex digits
// to be decoded first, and the answer is lower-case hex.
TEST(BoxKey, Sm3OfStandardVectorsAndOfHexText) {
  // GB/T 32905 examples.
  EXPECT_EQ(*sm3Hex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string abcd;
  // 16 times 4 characters make 64 bytes, exactly one SM3 block, so the padding has to go into a
  // second block.
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ(*sm3Hex(abcd), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

class MakeDirsTest : public VnasTest {
 protected:
  // Spelled out here rather than read from a BoxInfo, so that makeDirs is not compared with its
  // own result.
  std::string cipher() { return dataPath() + "/cipher/user500"; }
};

TEST_F(MakeDirsTest, ModesOwnersAndLinkUnderEitherUmask) {
  // The kernel takes the umask out of the mode given to mkdir. 0700 passes both masks unchanged,
  // while the 0755 of a parent becomes 0700 under 077 and stays 0755 under 022.
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    // Both trees are emptied in each round, because a parent left from the first round would keep
    // the mode it got under the first mask.
    ClearDir("/mdata");
    ClearDir(dataPath());
    ::umask(mask);
    BoxInfo b = box500();
    ASSERT_TRUE(b.makeDirs(dataPath()));
    ::umask(022);

    EXPECT_EQ(b.EdataCipherPath, cipher());
    auto c = meta(cipher());
    EXPECT_EQ(c.type, S_IFDIR);
    EXPECT_EQ(c.perm, 0700u);
    EXPECT_EQ(c.uid, 500u);
    EXPECT_EQ(c.gid, 500u);

    auto p = meta("/mdata/edata/plain/user500");
    EXPECT_EQ(p.type, S_IFDIR);
    EXPECT_EQ(p.perm, 0700u);
    // The plain directory stays with the user running the process; the cipher directory above is
    // the one handed to uid and gid 500.
    EXPECT_EQ(p.uid, ::geteuid());

    // meta describes the link itself. If it followed the link, the type here would be that of the
    // cipher directory.
    EXPECT_EQ(meta("/mdata/edata/cipher/user500").type, S_IFLNK);
    EXPECT_EQ(std::filesystem::read_symlink("/mdata/edata/cipher/user500").string(), cipher());

    // Missing parents: 0755 less the mask.
    for (const std::string& parent : {dataPath() + "/cipher", std::string("/mdata/edata/plain"),
                                      std::string("/mdata/edata/cipher"), std::string("/mdata/edata")})
      EXPECT_EQ(meta(parent).perm, 0755u & ~mask) << parent;
  }
}

TEST_F(MakeDirsTest, LeftoversAreReplacedByFreshEmptyDirectories) {
  // Target of the stale link made below. Its file shows whether clearing the link path reaches
  // through the link.
  const std::string elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  WriteFile(elsewhere + "/keep", "x");
  // The leftover is nested, so a plain rmdir would fail on it; makeDirs has to clear this path
  // recursively.
  std::filesystem::create_directories(cipher() + "/sub");
  WriteFile(cipher() + "/sub/old", "old");
  ::chmod(cipher().c_str(), 0777);
  std::filesystem::create_directories("/mdata/edata/plain/user500");
  WriteFile("/mdata/edata/plain/user500/old", "old");
  std::filesystem::create_directories("/mdata/edata/cipher");
  std::filesystem::create_symlink(elsewhere, "/mdata/edata/cipher/user500");

  BoxInfo b = box500();
  ASSERT_TRUE(b.makeDirs(dataPath()));
  EXPECT_TRUE(testing::isEmptyDir(cipher()));
  // The leftover had mode 0777, so 0700 shows that its mode was not carried over.
  EXPECT_EQ(meta(cipher()).perm, 0700u);
  EXPECT_TRUE(testing::isEmptyDir("/mdata/edata/plain/user500"));
  EXPECT_EQ(std::filesystem::read_symlink("/mdata/edata/cipher/user500").string(), cipher());
  // The old link was removed, not followed.
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/keep"));
}

TEST_F(MakeDirsTest, NonEmptyDirectoryAtLinkPathFailsAndIsLogged) {
  // A stale link at this path is replaced, but a directory with something in it is not cleared the
  // way the plain and cipher directories are. Creating the link then fails with "File exists".
  std::filesystem::create_directories("/mdata/edata/cipher/user500");
  WriteFile("/mdata/edata/cipher/user500/f", "x");
  BoxInfo b = box500();
  auto s = b.makeDirs(dataPath());
  ASSERT_FALSE(s);
  // This failure carries text but no numeric code, unlike parameter errors, which report 1012.
  EXPECT_EQ(s.error().Code(), std::nullopt);
  EXPECT_NE(s.error().text().find("File exists"), std::string::npos) << s.error().text();
  EXPECT_NE(log().find("level=error msg=\"symbol link /mdata/edata/cipher/user500 -> " + cipher() + " error: "),
            std::string::npos)
      << log();
  // The file in the way survives: makeDirs gives up rather than delete what it finds at the link
  // path.
  EXPECT_TRUE(std::filesystem::exists("/mdata/edata/cipher/user500/f"));
  // The directories this run made go again.
  EXPECT_FALSE(std::filesystem::exists("/mdata/edata/plain"));
  // The undo covers parents too. Neither "plain" nor the data path's "cipher" existed before the
  // call, so both go, not just the user500 directories in them.
  EXPECT_FALSE(std::filesystem::exists(dataPath() + "/cipher"));
}

// Every path below `root`, with a trailing "/" for directories.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error_code, a missing root gives the end iterator instead of an exception, so the
  // result is an empty set. An error during the walk likewise ends it early. The
  // default-constructed iterator is that end.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != decltype(it)(); it.increment(ec))
    out.insert(it->path().string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  return out;
}

// The one call of the directory step that fails, and how.
struct Failing {
  // The wrappers below look for "mkdir", "chmod" and "chown". Other values, such as the empty
  // default or "file", match none of them, and the calls go through to the system.
  std::string op, path;
  int err = 0;
} failing;

// fchmod and fchown receive a descriptor, not a path. The link in /proc/self/fd tells which
// directory it was opened on; if it cannot be read the result is empty and matches no case.
std::string fdPath(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}
int failingMkdir(const char* path, mode_t mode) {
  // The comma expression sets errno and then yields -1, which is how the real call reports
  // failure. The case data comes from the global because the signature has no room for it.
  if (failing.op == "mkdir" && failing.path == path) return errno = failing.err, -1;
  return ::mkdir(path, mode);
}
int failingFchmod(int fd, mode_t mode) {
  // Matching the path as well as the operation lets one directory's chmod fail while the other
  // directory's goes through.
  if (failing.op == "chmod" && failing.path == fdPath(fd)) return errno = failing.err, -1;
  return ::fchmod(fd, mode);
}
int failingFchown(int fd, uid_t uid, gid_t gid) {
  if (failing.op == "chown" && failing.path == fdPath(fd)) return errno = failing.err, -1;
  return ::fchown(fd, uid, gid);
}

// A directory that cannot be made with its mode and owner fails the step;
// what this run made goes, what was there before stays.
TEST_F(MakeDirsTest, FailedDirectoryIsAFailureAndUndoesThisRun) {
  // A reference to the table makeDirs calls through. What is put in here stays in force after this
  // test unless it is reset, which happens after the loop.
  detail::DirCalls& calls = detail::dirCalls();
  calls = {failingMkdir, failingFchmod, failingFchown};
  struct Case {
    std::string op, path;
    int err;
    std::string text;
  };
  const std::string plain = "/mdata/edata/plain/user500";
  // Each text is the operation, the path and the system's wording for the error number. In the
  // "file" case the blocking file is the parent, yet the message names the user directory below
  // it, since that is the mkdir that fails.
  const std::vector<Case> cases = {
      {"mkdir", "/mdata/edata/plain", ENOSPC, "mkdir /mdata/edata/plain: No space left on device"},
      {"mkdir", dataPath() + "/cipher", EACCES, "mkdir " + dataPath() + "/cipher: Permission denied"},
      {"mkdir", plain, EDQUOT, "mkdir " + plain + ": Disk quota exceeded"},
      {"mkdir", cipher(), EROFS, "mkdir " + cipher() + ": Read-only file system"},
      {"chmod", plain, EROFS, "chmod " + plain + ": Read-only file system"},
      {"chmod", cipher(), EPERM, "chmod " + cipher() + ": Operation not permitted"},
      {"chown", cipher(), EPERM, "chown " + cipher() + ": Operation not permitted"},
      // No fake: a file stands where the data path's cipher directory belongs.
      {"file", dataPath() + "/cipher", 0, "mkdir " + cipher() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path);
    ClearDir("/mdata");
    ClearDir(dataPath());
    std::filesystem::create_directories("/mdata/edata/cipher");  // there before: stays, empty as it is
    // Written before the snapshots, so the blocking file counts as there before and has to survive
    // the undo.
    if (c.op == "file") WriteFile(c.path, "");
    const auto before = tree("/mdata"), beforeData = tree(dataPath());
    failing = {c.op, c.path, c.err};
    BoxInfo b = box500();
    auto s = b.makeDirs(dataPath());
    // An empty op matches no wrapper, so from here on the wrappers pass everything through, even
    // if an assertion below ends the test before the table is reset.
    failing = {};
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(tree("/mdata"), before);
    EXPECT_EQ(tree(dataPath()), beforeData);
  }
  // Assigning an empty table brings the real system calls back, which the successful makeDirs at
  // the end relies on.
  calls = {};
  ClearDir("/mdata");
  ClearDir(dataPath());
  BoxInfo b = box500();
  EXPECT_TRUE(b.makeDirs(dataPath()));
}

class SafeBoxTest : public MountedManagerTest {};

TEST_F(SafeBoxTest, BrokenConfigurationTouchesNothing) {
  // An unclosed table header is not valid TOML. The file changes after the fixture is set up and
  // still decides the outcome, so NewSafeBox reads the configuration when called.
  WriteFile(dir_ / "vopa.toml", "[nas\n");
  ASSERT_FALSE(mgr_.NewSafeBox(1024));
  EXPECT_FALSE(std::filesystem::exists("/mdata/edata"));
  EXPECT_FALSE(std::filesystem::exists(dataPath() + "/cipher"));
}

TEST_F(SafeBoxTest, CompleteBoxWithFreshKeyNeverLogged) {
  auto a = mgr_.NewSafeBox(102400);
  ASSERT_TRUE(a) << a.error().text();
  auto b = mgr_.NewSafeBox(102400);
  ASSERT_TRUE(b) << b.error().text();

  EXPECT_EQ(a->Esek.size(), 16u);
  EXPECT_EQ(a->Esek.view().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both boxes are for SUID 500, so the key does not derive from the user number.
  EXPECT_NE(a->Esek, b->Esek);
  EXPECT_EQ(a->Sig, *sm3Hex(a->Esek));  // of the hex text itself
  EXPECT_EQ(a->Sig.size(), 64u);
  EXPECT_EQ(a->Suid, 500);  // drawn, not reserved: nothing was stored
  EXPECT_EQ(a->EdataCipherPath, dataPath() + "/cipher/user500");
  EXPECT_EQ(meta(a->EdataCipherPath).uid, 500u);

  // Two identical lines, one per box: nothing was inserted between the calls, so both drew SUID
  // 500.
  EXPECT_EQ(callLines("xfs_quota"),
            (std::vector<std::string>(
                2, "xfs_quota -x -c limit -u bsoft=0 bhard=102400K isoft=0 ihard=0 500 " + dataPath())));
  const std::string text = log();
  // The masked line has to be present, so the two searches below do not pass merely because
  // nothing was logged about the key.
  EXPECT_NE(text.find("level=debug msg=\"esek=****\" module=vnas"), std::string::npos) << text;
  EXPECT_EQ(text.find(a->Esek.view()), std::string::npos);
  EXPECT_EQ(text.find(b->Esek.view()), std::string::npos);
}

TEST_F(SafeBoxTest, EachFailingStepHasItsMessage) {
  // A key length no key can have is refused with the configuration, before
  // anything is drawn or made.
  writeConfig("", -1);
  auto key = mgr_.NewSafeBox(1024);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "配置项 Algorithm.KeyLength 无效: -1 不在 8 到 4096 之间");
  EXPECT_FALSE(std::filesystem::exists("/mdata/edata/cipher/user500"));
  EXPECT_TRUE(calls("xfs_quota").empty());

  writeConfig();
  // "busy" makes the link path a non-empty directory, which makeDirs refuses. The caller gets the
  // general message and the symlink detail goes to the log.
  std::filesystem::create_directories("/mdata/edata/cipher/user500/busy");
  auto dirs = mgr_.NewSafeBox(1024);
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().text(), "创建保险箱目录失败");
  EXPECT_NE(log().find("level=error msg=\"makeDirs error: symlink "), std::string::npos);
  // The quota is set after the directories, so a failure there leaves the tool uncalled.
  EXPECT_TRUE(calls("xfs_quota").empty());
  std::filesystem::remove_all("/mdata/edata/cipher/user500");

  // A box directory without its owner is the same failure.
  detail::dirCalls().fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; };
  auto owner = mgr_.NewSafeBox(1024);
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the fake
  // fchown in the table.
  detail::dirCalls() = {};
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().text(), "创建保险箱目录失败");
  EXPECT_NE(log().find("level=error msg=\"makeDirs error: chown " + dataPath() + "/cipher/user500: Operation not permitted\""),
            std::string::npos)
      << log();
  EXPECT_FALSE(std::filesystem::exists(dataPath() + "/cipher/user500"));
  EXPECT_TRUE(calls("xfs_quota").empty());

  // 1024 times 1048576 KiB is 1024 GB, against a partition whose size prints as less than 1 GB.
  auto big = mgr_.NewSafeBox(1024ll * 1048576);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), std::nullopt);
  EXPECT_EQ(big.error().text().rfind("设置用户配额失败: 参数错误,配额大小 (1024 GB) 不能大于挂载分区总空间 (0.", 0), 0u)
      << big.error().text();
  EXPECT_NE(log().find("level=error msg=\"setUserQuota error: 参数错误,配额大小"), std::string::npos);
  // No undo: the directories stay for the next creation to clear.
  EXPECT_TRUE(std::filesystem::is_directory(dataPath() + "/cipher/user500"));

  // Drawing the SUID needs the database, so closing it brings out that step's message. It comes
  // last because the manager is of no use to the other steps afterwards.
  ASSERT_TRUE(mgr_.Close());
  auto suid = mgr_.NewSafeBox(1024);
  ASSERT_FALSE(suid);
  EXPECT_EQ(suid.error().text(), "生成系统用户ID失败");
  EXPECT_NE(log().find("level=error msg=\"generateSUID error: 出现未知错误,查询SUID列表失败: "), std::string::npos);
}

}  // namespace
}  // namespace vopa::vnas
