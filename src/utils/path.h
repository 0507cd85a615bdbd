// Path text, as the system calls take it: no normalisation, no look at the
// file system.
#pragma once

#include <string>

namespace vopa::utils {

// The directory part of `path`: "." for a bare name, "/" for a name in the
// root ("/x"). "a/b/" gives "a/b": a trailing slash names the same directory.
std::string ParentDir(const std::string& path);

}  // namespace vopa::utils
