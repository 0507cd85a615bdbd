#pragma once

#include <string>

#include "verror/error.h"

namespace vopa::utils {

// n random lowercase hexadecimal characters from the system's CSPRNG.
// A negative n is refused.
Result<std::string> GenerateKey(int n);

// `count` random bytes as 2*count lowercase hex characters.
Result<std::string> RandomHex(int count);

std::string ToHex(const unsigned char* data, size_t len);

}  // namespace vopa::utils
