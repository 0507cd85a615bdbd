/*
 * Trims Unicode white space from UTF-8 text and formats the current time. TrimSpaceView does the
 * trimming by decoding one code point at a time from each end, and TrimSpace copies its result
 * into a new string. The time functions share timeText and differ in zone and format.
 */
#include "utils/text.h"

#include <ctime>

#include <utf8proc.h>

namespace vopa::utils {
namespace {

// The code point starting at s[i] and its length; length 0 for an invalid
// sequence.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0, 0};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

}  // namespace

bool IsSpace(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  // A char32_t can hold more than the last code point, so larger values are turned away before the
  // cast to a signed type.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = decodeAt(s, b);
    if (n == 0 || !IsSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the start of the last code point: at most three continuation bytes.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decodeAt(s, start);
    // The decoded length must reach exactly to e. In a blank followed by a stray 0x80, the step
    // back lands on the blank, which decodes to 1 byte where 2 are left, and trimming stops there.
    if (n != e - start || !IsSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {
std::string timeText(bool utc, const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
}  // namespace

std::string LocalTimeText() { return timeText(false, "%Y-%m-%d %H:%M:%S"); }
std::string UtcTimeText(const char* format) { return timeText(true, format); }

}  // namespace vopa::utils
