// The algorithm table: what each operator's name becomes, how a stored cipher
// is named back, and that the configured default can get a key.
#include <gtest/gtest.h>

#include <set>

#include "vconfig/config.h"
#include "vdisk/algorithm.h"

using namespace vopa::vdisk;

TEST(Algorithms, NamesCiphersAndListings) {
  const struct {
    const char* name;
    const char* cipher;
    KeySource keys;
    const char* shownInJson;  // the algorithm a listing document names
    const char* shownInText;
  } cases[] = {
      {"zorp-bexa", "zorp-yumo-plain64", KeySource::Software, "zorp-yumo-plain64", "zorp-yumo-plain64"},
      {"hwac", "zorp-yumo-plain64", KeySource::Software, "zorp-yumo-plain64", "zorp-yumo-plain64"},
      {"fenu-cbc", "capi:fenu(cbc(sm4))-plain64", KeySource::Hsm, "fenu-cbc", "capi:fenu(cbc(sm4))-plain64"},
      {"fenu-ecb", "capi:fenu(ecb(sm4))-plain64", KeySource::Hsm, "fenu-ecb", "capi:fenu(ecb(sm4))-plain64"},
      {"sm4", "sm4-xts-plain64", KeySource::None, "sm4", "sm4"},
      {"aes256", "aes-xts-plain64", KeySource::None, "aes256", "aes256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CipherFor(c.name), c.cipher);
    ASSERT_NE(AlgorithmOfCipher(c.cipher), nullptr);
    EXPECT_EQ(AlgorithmOfCipher(c.cipher)->keys, c.keys);
    EXPECT_EQ(AlgorithmName(c.cipher), c.shownInJson);
    EXPECT_EQ(DisplayCipher(c.cipher), c.shownInText);
  }
  EXPECT_EQ(AlgorithmOfCipher("capi:fenu(cbc(sm4))-plain64")->hsmMode, "cbc(sm4)");
  EXPECT_EQ(AlgorithmOfCipher("capi:fenu(ecb(sm4))-plain64")->hsmMode, "ecb(sm4)");
  // Two names share the zorp cipher, so a row holding it names neither.
  EXPECT_EQ(NameOfCipher("zorp-yumo-plain64"), std::nullopt);
  EXPECT_EQ(NameOfCipher("capi:fenu(cbc(sm4))-plain64"), "fenu-cbc");
  // Unknown names and ciphers: the legacy cipher, and the cipher as it is.
  for (const char* name : {"AES", "", "zorp"}) EXPECT_EQ(CipherFor(name), "aes-xts-plain64") << name;
  EXPECT_EQ(FindAlgorithm("AES"), nullptr);
  EXPECT_EQ(AlgorithmOfCipher("capi:fenu(xts(sm4))-plain64"), nullptr);
  EXPECT_EQ(AlgorithmName("twofish-cbc-essiv"), "twofish-cbc-essiv");
  EXPECT_EQ(DisplayCipher("twofish-cbc-essiv"), "twofish-cbc-essiv");
}

TEST(Algorithms, EveryNameOnceAndTheConfiguredDefaultGetsAKey) {
  std::set<std::string_view> names;
  for (const Algorithm& a : Algorithms()) {
    EXPECT_TRUE(names.insert(a.name).second) << a.name;
    EXPECT_EQ(a.keys == KeySource::Hsm, !a.hsmMode.empty()) << a.name;
  }
  const Algorithm* def = FindAlgorithm(vopa::vconfig::AlgorithmConfig{}.EncryptionAlgorithm);
  ASSERT_NE(def, nullptr);
  EXPECT_NE(def->keys, KeySource::None);
}
