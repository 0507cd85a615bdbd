#include <gtest/gtest.h>

#include "test_support.h"
#include "vconfig/config.h"

using namespace vopa;
using vopa::testing::ScopedEnv;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

namespace {

// Load() fills one process-wide record; start each case from the defaults.
vconfig::Config fresh(const std::string& toml) {
  vconfig::Config c;
  auto s = vconfig::decodeInto(c, toml, "test.toml");
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return c;
}

}  // namespace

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
  vconfig::ResetForTest();
  auto cfg = vconfig::Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->DBPath(), "/mdata/db/vopa.db");
  EXPECT_EQ((*cfg)->Log.Level, "debug");
  EXPECT_EQ((*cfg)->Log.FilePath, "/var/log/vopa.log");
  EXPECT_EQ((*cfg)->NAS.EDataPath, "/edata");
  EXPECT_EQ((*cfg)->Algorithm.EncryptionAlgorithm, "zorp-bexa");
  EXPECT_EQ((*cfg)->Algorithm.KeyLength, 16);
  EXPECT_EQ((*cfg)->Algorithm.HSMKeyIndex, 2);
  EXPECT_EQ((*cfg)->Version.Version, "v1.0.0-3");
  EXPECT_NE((*cfg)->ISCSI.TargetName.find("server.withoutchap"), std::string::npos);
  EXPECT_NE((*cfg)->ISCSI.ChapTargetName.find("server.chap"), std::string::npos);
}

TEST(Config, KeysMatchExactlyThenWithoutCase) {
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
  EXPECT_EQ(c.Database.DBPath, "");
  EXPECT_EQ(c.DBPath(), "/mdata/db/vopa.db");
}

TEST(Config, TypeAndSyntaxErrorsAreReported) {
  struct Case {
    const char* toml;
    const char* needle;
  } cases[] = {
      {"[Algorithm]\nKeyLength = \"16\"\n", "Algorithm.KeyLength"},
      {"[log]\nlevel = 5\n", "log.level"},
      {"[log\nlevel = \"x\"\n", "toml:"},
      {"log = 3\n", "section log"},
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
  ASSERT_EQ((*vconfig::Load())->Version.Version, "a");
  WriteFile(path, "[version]\nversion = \"b\"\n");
  ASSERT_EQ((*vconfig::Load())->Version.Version, "b");
  WriteFile(path, "[Algorithm]\nKeyLength = \"x\"\n");
  EXPECT_FALSE(vconfig::Load().has_value());
  WriteFile(path, "");
  EXPECT_TRUE(vconfig::Load().has_value());
}

TEST(Config, UnreadablePathIsAnError) {
  TempDir d;
  WriteFile(d / "file", "");
  ScopedEnv env("VOPA_CONFIG", d / "file/inside.toml");  // a file where a directory is needed
  EXPECT_FALSE(vconfig::Load().has_value());
  ScopedEnv env2("VOPA_CONFIG", d.path());  // a directory
  EXPECT_FALSE(vconfig::Load().has_value());
}
