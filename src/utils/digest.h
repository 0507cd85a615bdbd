// Message digests as lowercase hex text.
#pragma once

#include <string>
#include <string_view>

namespace vopa::utils {

// MD5 as 32 lowercase hex digits; empty when the digest is unavailable. The
// digest is fetched and its context made once: `host get` hashes one
// password per row.
std::string Md5Hex(std::string_view data);

}  // namespace vopa::utils
