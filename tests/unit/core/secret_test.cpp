#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/exec.h"
#include "utils/secret.h"

using vopa::utils::Secret;

namespace {

// Every block the allocator releases, with whether it was all zeros then.
struct Released {
  const void* p;
  size_t n;
  bool zeroed;
};
std::vector<Released>* released = nullptr;

void observe(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  released->push_back({p, n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; })});
}

class SecretMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    released = &blocks;
    vopa::utils::SetWipeObserverForTest(observe);
  }
  void TearDown() override {
    vopa::utils::SetWipeObserverForTest(nullptr);
    released = nullptr;
  }
  // The block that held `p` was released, and wiped when it was.
  ::testing::AssertionResult wipedOnRelease(const void* p) const {
    for (const auto& r : blocks)
      if (r.p == p) return r.zeroed ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not wiped";
    return ::testing::AssertionFailure() << "never released";
  }
  std::vector<Released> blocks;
};

const std::string kKey(64, 'k');  // longer than any in-object string buffer

}  // namespace

TEST_F(SecretMemory, EveryWayOutWipesTheBytes) {
  const void* p = nullptr;
  {
    Secret s(kKey);
    p = s.data();
  }
  EXPECT_TRUE(wipedOnRelease(p)) << "destruction";

  Secret grown("ab");
  p = grown.data();
  grown += kKey;  // outgrows its block
  EXPECT_NE(grown.data(), p);
  EXPECT_TRUE(wipedOnRelease(p)) << "growth";
  EXPECT_EQ(grown, "ab" + kKey);

  Secret target(kKey);
  p = target.data();
  target = Secret("other");
  EXPECT_TRUE(wipedOnRelease(p)) << "overwritten by a move";
  EXPECT_EQ(target, "other");

  Secret copied(kKey);
  p = copied.data();
  copied = Secret(std::string(200, 'x'));
  EXPECT_TRUE(wipedOnRelease(p)) << "overwritten";
}

TEST_F(SecretMemory, MoveLeavesNothingBehind) {
  Secret from(kKey);
  const char* p = from.data();
  Secret to(std::move(from));
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(to.data(), p);  // the block moved, no copy left in the old value
  EXPECT_EQ(to, kKey);
  EXPECT_FALSE(wipedOnRelease(p));  // still in use

  Secret assigned;
  assigned = std::move(to);
  EXPECT_TRUE(to.empty());
  EXPECT_EQ(assigned.data(), p);
}

TEST_F(SecretMemory, ClearAndTakingAStringWipeInPlace) {
  Secret s(kKey);
  const char* p = s.data();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(std::all_of(p, p + kKey.size(), [](char c) { return c == 0; }));

  // A string handed over is wiped where it stood: its buffer stays with the
  // (now empty) string.
  std::string typed = kKey;
  const char* q = typed.data();
  Secret taken(std::move(typed));
  EXPECT_EQ(taken, kKey);
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(std::all_of(q, q + kKey.size(), [](char c) { return c == 0; }));
}

TEST(Secret, ComparesAndMasksByItsBytes) {
  Secret a("pa55"), b(std::string("pa55"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "pa55");
  EXPECT_NE(a, "pa5");
  EXPECT_EQ(std::string("pa55"), a);
  EXPECT_EQ((Secret("0 8 crypt c ") + a.view() + " 0 /dev/sdb 0").view(), "0 8 crypt c pa55 0 /dev/sdb 0");
  EXPECT_EQ(vopa::utils::MaskSecrets("key=pa55 pa55!", {a, Secret()}), "key=**** ****!");
}
