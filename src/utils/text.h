// Text helpers that know Unicode: operators type on Chinese keyboards, where
// an ideographic space (U+3000) is as much white space as an ASCII one.
#pragma once

#include <string>
#include <string_view>

namespace vopa::utils {

// True for the code points trimmed as white space: the space separators
// (category Zs: U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F,
// U+3000), the line and paragraph separators (Zl U+2028, Zp U+2029), the
// ASCII controls TAB, LF, VT, FF, CR and NEL (U+0085). This is Unicode's
// White_Space property; zero-width characters (U+200B, U+FEFF) are not in it.
bool IsSpace(char32_t cp);

// `s` without white space at either end. Bytes that are not valid UTF-8 are
// never trimmed.
std::string TrimSpace(std::string_view s);
// The same as a view into `s`.
std::string_view TrimSpaceView(std::string_view s);

// The local time now as "2006-01-02 15:04:05", the form of audit rows and of
// the appliance lock's holder line.
std::string LocalTimeText();
// The time now in UTC, as `format` (strftime) writes it.
std::string UtcTimeText(const char* format);

}  // namespace vopa::utils
