// The kernel's mount table (/proc/mounts), read one way for everyone.
#pragma once

#include <functional>
#include <string>

#include "verror/error.h"

namespace vopa::utils {

// Longest line of the mount table we accept.
inline constexpr size_t kMaxMountsLine = 64 * 1024;

// One line, its fields unescaped: the kernel writes a blank in a path as
// \040 (and tab, line feed and backslash in the same octal form).
struct MountEntry {
  std::string source;
  std::string target;
  std::string type;
};

// Calls `visit` for each line with at least three fields, in file order,
// until it returns true. Errors: the file cannot be opened or read, or a
// line is longer than kMaxMountsLine.
Status ForEachMount(const std::string& path, const std::function<bool(const MountEntry&)>& visit);

// A field of the table as the path it names.
std::string UnescapeMountField(std::string_view s);

}  // namespace vopa::utils
