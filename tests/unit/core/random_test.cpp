#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "utils/random.h"

using vopa::utils::RandomHexKey;

TEST(RandomHexKey, LengthAndAlphabetForEveryLength) {
  // 4096 is the longest key the configuration allows; it takes more than
  // one read of the kernel's generator.
  for (int n : {0, 1, 8, 15, 32, 255, 4096}) {
    auto k = RandomHexKey(n);
    ASSERT_TRUE(k) << n;
    EXPECT_EQ(k->size(), static_cast<size_t>(n));
    EXPECT_TRUE(RE2::FullMatch(*k, "[0-9a-f]*")) << *k;
  }
  EXPECT_NE(*RandomHexKey(32), *RandomHexKey(32));
  // An odd length still draws its last digit at random.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(*RandomHexKey(1));
  EXPECT_GT(seen.size(), 4u);
  auto bad = RandomHexKey(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "生成密钥失败: 密钥长度不能为负数");
}
