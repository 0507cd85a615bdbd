/*
 * Hashes text with OpenSSL's MD5 and returns the digest as ToHex writes it; a failed fetch,
 * allocation or digest step gives an empty string.
 */
#include "utils/digest.h"

#include <openssl/evp.h>

#include "utils/random.h"

namespace vopa::utils {

std::string Md5Hex(std::string_view data) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &len) != 1)
    return "";
  return ToHex(digest, len);
}

}  // namespace vopa::utils
