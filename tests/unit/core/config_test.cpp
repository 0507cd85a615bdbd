/*
 * Checks how the configuration is found, decoded and validated. Tests of decoding pass TOML text
 * straight to decodeInto, which lays it over the built-in defaults and reports syntax and type
 * errors; tests of Load write a file, point VOPA_CONFIG at it, and get the range and format checks
 * as well. Load gives no configuration at all when a value is bad, while an absent file counts as
 * an empty one. Error texts are part of what is checked, often word for word.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "vconfig/config.h"

using namespace vopa;
using vopa::testing::ScopedEnv;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

namespace {

// A decoded text over the built-in defaults.
vconfig::Config fresh(const std::string& toml) {
  vconfig::Config c;
  auto s = vconfig::decodeInto(c, toml, "test.toml");
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return c;
}

}  // namespace

// An empty VOPA_CONFIG counts as unset: both give the built-in path.
TEST(Config, PathComesFromEnvironmentUnlessEmpty) {
  {
    ScopedEnv env("VOPA_CONFIG", "");
    EXPECT_EQ(vconfig::getConfigPath(), "/etc/tarvo/tarvo.toml");
  }
  {
    ScopedEnv env("VOPA_CONFIG", std::nullopt);
    EXPECT_EQ(vconfig::getConfigPath(), "/etc/tarvo/tarvo.toml");
  }
  ScopedEnv env("VOPA_CONFIG", "/x/y.toml");
  EXPECT_EQ(vconfig::getConfigPath(), "/x/y.toml");
}

TEST(Config, MissingFileGivesDefaults) {
  TempDir d;
  ScopedEnv env("VOPA_CONFIG", d / "absent.toml");
  auto cfg = vconfig::Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DBPath(), "/mdata/db/vopa.db");
  EXPECT_EQ(cfg->Log.Level, "debug");
  EXPECT_EQ(cfg->Log.FilePath, "/var/log/vopa.log");
  EXPECT_EQ(cfg->NAS.EDataPath, "/edata");
  EXPECT_EQ(cfg->Algorithm.EncryptionAlgorithm, "zorp-bexa");
  EXPECT_EQ(cfg->Algorithm.KeyLength, 16);
  EXPECT_EQ(cfg->Algorithm.HSMKeyIndex, 2);
  EXPECT_EQ(cfg->Version.Version, "v1.0.0-3");
  EXPECT_NE(cfg->ISCSI.TargetName.find("server.withoutchap"), std::string::npos);
  EXPECT_NE(cfg->ISCSI.ChapTargetName.find("server.chap"), std::string::npos);
}

TEST(Config, KeysMatchExactlyThenWithoutCase) {
  // Some section and key names here differ in case from the usual spelling and still arrive. A
  // section that merely begins like a known one does not count: were log2 taken for log, the level
  // would read info, not trace. Unknown sections and keys are passed over without an error.
  auto c = fresh(R"(
[algorithm]
encryptionalgorithm = "fenu-cbc"
keylength = 32
[LOG]
Level = "trace"
[unknown]
x = 1
[log2]
level = "info"
[version]
version = "v9"
extra = "ignored"
)");
  EXPECT_EQ(c.Algorithm.EncryptionAlgorithm, "fenu-cbc");
  EXPECT_EQ(c.Algorithm.KeyLength, 32);
  EXPECT_EQ(c.Log.Level, "trace");
  EXPECT_EQ(c.Version.Version, "v9");
  EXPECT_EQ(c.Log.FilePath, "/var/log/vopa.log");  // untouched keys keep defaults
}

TEST(Config, EmptyDBPathFallsBackToDefault) {
  auto c = fresh("[database]\ndbPath = \"\"\n");
  // The field keeps the empty text as read; the default comes in only through the DBPath accessor,
  // so code reading Database.DBPath directly gets no fallback.
  EXPECT_EQ(c.Database.DBPath, "");
  EXPECT_EQ(c.DBPath(), "/mdata/db/vopa.db");
}

TEST(Config, TypeAndSyntaxErrorsAreReported) {
  // Types are not converted: the text "16" does not do for a number. Type errors name the section
  // and key, such as log.level, and only that part of the message is compared.
  struct Case {
    const char* toml;
    const char* needle;
  } cases[] = {
      {"[Algorithm]\nKeyLength = \"16\"\n", "Algorithm.KeyLength"},
      {"[log]\nlevel = 5\n", "log.level"},
      {"[log\nlevel = \"x\"\n", "toml:"},
      {"log = 3\n", "section log"},
      {"[backup]\nrecipients = \"age1x\"\n", "array field backup.recipients"},
      {"[backup]\nrecipients = [\"age1x\", 3]\n", "string element of backup.recipients"},
  };
  for (const auto& c : cases) {
    vconfig::Config cfg;
    auto s = vconfig::decodeInto(cfg, c.toml, "t.toml");
    ASSERT_FALSE(s.has_value()) << c.toml;
    EXPECT_NE(s.error().text().find(c.needle), std::string::npos) << s.error().text();
  }
}

TEST(Config, LoadRereadsTheFileEveryTime) {
  TempDir d;
  const std::string path = d / "c.toml";
  ScopedEnv env("VOPA_CONFIG", path);
  WriteFile(path, "[version]\nversion = \"a\"\n");
  ASSERT_EQ(vconfig::Load()->Version.Version, "a");
  WriteFile(path, "[version]\nversion = \"b\"\n");
  ASSERT_EQ(vconfig::Load()->Version.Version, "b");
  // Each load starts from the built-in defaults, not from the last file.
  WriteFile(path, "[log]\nlevel = \"warn\"\n");
  ASSERT_EQ(vconfig::Load()->Version.Version, "v1.0.0-3");
  WriteFile(path, "[Algorithm]\nKeyLength = \"x\"\n");
  EXPECT_FALSE(vconfig::Load().has_value());
  WriteFile(path, "");
  // An empty file is valid, and the failed load before it leaves nothing behind that would spoil
  // the next.
  EXPECT_TRUE(vconfig::Load().has_value());
}

TEST(Config, UnreadablePathIsAnError) {
  TempDir d;
  WriteFile(d / "file", "");
  // Opening this fails because a parent is not a directory, which must not pass for the absent
  // file that gives defaults.
  ScopedEnv env("VOPA_CONFIG", d / "file/inside.toml");  // a file where a directory is needed
  EXPECT_FALSE(vconfig::Load().has_value());
  ScopedEnv env2("VOPA_CONFIG", d.path());  // a directory
  EXPECT_FALSE(vconfig::Load().has_value());
}

// Bytes the TOML parser must never see: outside strings and comments TOML
// has no use for non-ASCII text, and the parser's own handling of it is
// undefined behaviour (a combining mark where a key is expected).
TEST(Config, BytesOutsideTomlAreRefusedBeforeParsing) {
  // Positions are line and column counted from 1, and point at the first byte of the offending
  // sequence. In the invalid UTF-8 cases the second line has 9 characters before it, the last
  // being the opening quote, hence 2:10.
  const struct {
    std::string text, error;
  } refused[] = {
      {"\xCC\x81", "test.toml:1:1: non-ASCII character outside a string or comment"},
      {"a = 1\n\xC3\xA9 = 2\n", "test.toml:2:1: non-ASCII character outside a string or comment"},
      {"[log]\nlevel = \"\xFF\"\n", "test.toml:2:10: invalid UTF-8 sequence"},
      {"[log]\nlevel = \"\xC0\xAF\"\n", "test.toml:2:10: invalid UTF-8 sequence"},        // overlong "/"
      {"[log]\nlevel = \"\xED\xA0\x80\"\n", "test.toml:2:10: invalid UTF-8 sequence"},    // surrogate
      {"[log]\nlevel = \"\xE4\xB8\"\n", "test.toml:2:10: invalid UTF-8 sequence"},        // cut short
      {"[log]\nlevel = \"x\" \xE4\xB8\xAD\n", "test.toml:2:13: non-ASCII character outside a string or comment"},
      {"a = '''x'''\xC3\xA9", "test.toml:1:12: non-ASCII character outside a string or comment"},
  };
  for (const auto& c : refused) {
    vconfig::Config cfg;
    auto s = vconfig::decodeInto(cfg, c.text, "test.toml");
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().text(), "toml: " + c.error);
  }
  // Non-ASCII text where TOML allows it: strings of every kind, quoted keys,
  // comments, escaped quotes before it, and a leading byte-order mark.
  auto c = fresh("\xEF\xBB\xBF# 配置 \xCC\x81\n[log]\nlevel = \"\\\"中\" # 注释\nfilePath = '''/var/日志/\n'''\n"
                 "[version]\n\"键\" = 1\nversion = \"\"\"v\xCC\x81\"\"\"\n[nas]\nedataPath = '/数据'\n");
  EXPECT_EQ(c.Log.Level, "\"中");
  // The line break before the closing quotes belongs to the value; TOML drops only one that
  // directly follows the opening ones.
  EXPECT_EQ(c.Log.FilePath, "/var/日志/\n");
  EXPECT_EQ(c.Version.Version, "v\xCC\x81");
  EXPECT_EQ(c.NAS.EDataPath, "/数据");
}

// Values other parts rely on are checked when the file is loaded; a bad one
// ends start-up with a message naming its key.
TEST(Config, LoadRefusesValuesThatWouldHurt) {
  TempDir d;
  ScopedEnv env("VOPA_CONFIG", d / "v.toml");
  // Each text passes decoding and fails only in the checks made by Load. The messages are compared
  // whole: a line break in a value is shown as \x0a, recipients are named by position from 1
  // without their content, and the two target names are compared without regard to case, so SAME
  // clashes with same.
  const struct {
    std::string toml, error;
  } bad[] = {
      {"[Algorithm]\nKeyLength = 2000000000\n", "配置项 Algorithm.KeyLength 无效: 2000000000 不在 8 到 4096 之间"},
      {"[Algorithm]\nKeyLength = -1\n", "配置项 Algorithm.KeyLength 无效: -1 不在 8 到 4096 之间"},
      {"[iscsi]\ntargetName = \"iqn.2024-01.cn.t:a\\ncreate x\"\n",
       "配置项 iscsi.targetName 无效: \"iqn.2024-01.cn.t:a\\x0acreate x\" 不是有效的 iSCSI IQN"},
      {"[iscsi]\nchapTargetName = \"iqn.2024-01.cn.t:server_chap\"\n",
       "配置项 iscsi.chapTargetName 无效: \"iqn.2024-01.cn.t:server_chap\" 不是有效的 iSCSI IQN"},
      {"[iscsi]\ntargetName = \"\"\n", "配置项 iscsi.targetName 无效: \"\" 不是有效的 iSCSI IQN"},
      {"[iscsi]\ntargetName = \"iqn.2024-01.cn.t:same\"\nchapTargetName = \"IQN.2024-01.cn.t:SAME\"\n",
       "配置项 iscsi.chapTargetName 无效: 不能与 iscsi.targetName 相同"},
      {"[database]\nlockTimeout = -5\n", "配置项 database.lockTimeout 无效: -5 不在 0 到 86400 之间（秒）"},
      {"[iscsi]\ntargetcliTimeout = 0\n", "配置项 iscsi.targetcliTimeout 无效: 0 不在 1 到 3600 之间（秒）"},
      // A bare name would be looked up on PATH, not the file the rebuild tests.
      {"[iscsi]\nbatchApplier = \"vopa-lio-batch\"\n",
       "配置项 iscsi.batchApplier 无效: \"vopa-lio-batch\" 不是绝对路径"},
      // Each recipient becomes an argument of age; a pasted private identity is not echoed.
      {"[backup]\nrecipients = [\"age1qsad4plw64ks9z6j2g5zu248fytrr8365p6u0psqydvf4quleqkqlhj8zu\", \"-o/x\"]\n",
       "配置项 backup.recipients 无效: 第 2 项不是 age X25519 接收者 (age1...)"},
      {"[backup]\nrecipients = [\"AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ\"]\n",
       "配置项 backup.recipients 无效: 第 1 项不是 age X25519 接收者 (age1...)"},
  };
  for (const auto& c : bad) {
      WriteFile(d / "v.toml", c.toml);
    auto cfg = vconfig::Load();
    ASSERT_FALSE(cfg.has_value()) << c.toml;
    EXPECT_EQ(cfg.error().text(), c.error);
  }
  // The lower limits themselves are accepted: 8 for KeyLength and 0 for lockTimeout.
  WriteFile(d / "v.toml",
            "[Algorithm]\nKeyLength = 8\n[database]\nlockTimeout = 0\n"
            "[iscsi]\ntargetName = \"iqn.2003-01.org.linux-iscsi.host:sn.1234\"\n");
  auto ok = vconfig::Load();
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Database.LockTimeout, 0);
  // Section and key in another case reach the same field, and more than one recipient is allowed.
  WriteFile(d / "v.toml",
            "[Backup]\nRecipients = [\"age1qsad4plw64ks9z6j2g5zu248fytrr8365p6u0psqydvf4quleqkqlhj8zu\", "
            "\"age1vfqgwlysajhn3mhwk5sajqee9fjdg3r4swsrtl94m448k698336qhgc2wu\"]\n");
  auto two = vconfig::Load();
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_EQ(two->Backup.Recipients.size(), 2u);
  WriteFile(d / "v.toml", "");
  auto defaults = vconfig::Load();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Database.LockTimeout, 60);
  EXPECT_EQ(defaults->ISCSI.BatchApplier, "/usr/lib/vopa/vopa-lio-batch");
  // Empty switches the applier off.
  WriteFile(d / "v.toml", "[iscsi]\nbatchApplier = \"\"\n");
  auto off = vconfig::Load();
  ASSERT_TRUE(off.has_value());
  // The empty path is let through the absolute-path check that refuses a bare name, and it stays
  // empty instead of turning into the default, as leaving the key out would.
  EXPECT_EQ(off->ISCSI.BatchApplier, "");
}
