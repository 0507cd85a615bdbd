// `vopa log`: the audit trail as the operator reads it.
#pragma once

#include <string>

namespace vopa::cmd::log {

// One line: line feeds become spaces, ends trimmed of Unicode white space,
// cut to `limit` characters with "..." appended when longer.
std::string compact(std::string text, int limit);

}  // namespace vopa::cmd::log
