#pragma once

#include <cstddef>
#include <string>

#include "verror/error.h"

namespace vopa::utils {

// n random lowercase hexadecimal characters from the system's CSPRNG: the
// one source of every key vopa makes itself. A negative n is refused. The
// caller takes the text into a Secret, which wipes the string it came in.
Result<std::string> RandomHexKey(int n);

std::string ToHex(const unsigned char* data, size_t len);

}  // namespace vopa::utils
