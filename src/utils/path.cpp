/*
 * Cuts the path before its last slash, keeping a leading slash as root.
 */
#include "utils/path.h"

namespace vopa::utils {

std::string ParentDir(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace vopa::utils
