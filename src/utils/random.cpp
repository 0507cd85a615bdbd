#include "utils/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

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

Result<std::string> RandomHex(int count) {
  if (count < 0) return FailText("生成密钥失败: negative length");
  std::vector<unsigned char> buf(static_cast<size_t>(count));
  if (count > 0 && RAND_bytes(buf.data(), count) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    return FailText(std::string("生成密钥失败: ") + err);
  }
  return ToHex(buf.data(), buf.size());
}

Result<std::string> GenerateKey(int n) {
  if (n < 0) return FailText("生成密钥失败: 密钥长度不能为负数");
  auto hex = RandomHex(n / 2 + 1);
  if (!hex) return hex;
  return hex->substr(0, static_cast<size_t>(n));
}

}  // namespace vopa::utils
