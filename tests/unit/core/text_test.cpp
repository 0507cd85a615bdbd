#include <gtest/gtest.h>

#include "utils/text.h"

using vopa::utils::IsSpace;
using vopa::utils::TrimSpace;

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  vol1\t\r\n", "vol1"},
      {"\u3000vol1\u3000", "vol1"},                      // ideographic space, as a Chinese keyboard types it
      {"\u00a0\u2002\u202f\u205f x \u2028\u2029\u0085", "x"},  // NBSP, en space, narrow NBSP, math space, separators, NEL
      {"\v\f\u1680a", "a"},
      {"\u3000 \u3000", ""},
      {"a\u3000b", "a\u3000b"},                          // inside stays
      {"卷\u3000一", "卷\u3000一"},
      {"\u200bzw\ufeff", "\u200bzw\ufeff"},              // zero-width characters are not white space
      {"\u3000\xff\u3000", "\xff"},                        // invalid bytes stop the trim, never cut
      {"\xe3\x80", "\xe3\x80"},                            // a truncated U+3000 is not white space
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TrimSpace, CategoriesOfTheSet) {
  for (char32_t cp : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x3000u})
    EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : {0x00u, 0x08u, 0x1Cu, 0x41u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x4E00u, 0x110000u})
    EXPECT_FALSE(IsSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
}
