#include "utils/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/secret.h"

namespace vopa::utils {

std::string ToHex(const unsigned char* data, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

Result<std::string> RandomHexKey(int n) {
  if (n < 0) return FailText("生成密钥失败: 密钥长度不能为负数");
  const size_t count = static_cast<size_t>(n) / 2 + 1;
  std::vector<unsigned char, WipingAllocator<unsigned char>> buf(count);
  // Straight from the kernel: no library start-up on the path of every
  // volume creation. A large request may come back in parts.
  for (size_t got = 0; got < count;) {
    const ssize_t r = ::getrandom(buf.data() + got, count - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return FailText(std::string("生成密钥失败: ") + (r < 0 ? std::strerror(errno) : "short read"));
    got += static_cast<size_t>(r);
  }
  std::string hex = ToHex(buf.data(), static_cast<size_t>(n) / 2);  // reserved for 2*count: no reallocation
  if (n % 2) hex += "0123456789abcdef"[buf[count - 1] >> 4];
  return hex;
}

}  // namespace vopa::utils
