#pragma once

#include <string>

namespace vopa::cmd::auditcmd {

// One line: line feeds become spaces, ends trimmed of Unicode white space,
// cut to `limit` characters with "..." appended when longer.
std::string compact(std::string text, int limit);

}  // namespace vopa::cmd::auditcmd
