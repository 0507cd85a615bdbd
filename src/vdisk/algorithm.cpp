/*
 * Translates between the algorithm names operators give and the ciphers rows store, by linear
 * search of one constant table. A name matches at most one entry; a cipher look-up takes the first
 * match, so table order counts where entries share a cipher. The pointers and names handed out
 * refer to static storage, so callers may keep them.
 */
#include "vdisk/algorithm.h"

#include <algorithm>

namespace vopa::vdisk {
namespace {

constexpr Algorithm kTable[] = {
    {"zorp-bexa", "zorp-yumo-plain64", KeySource::Software, "", "zorp-yumo-plain64"},
    {"hwac", "zorp-yumo-plain64", KeySource::Software, "", "zorp-yumo-plain64"},
    {"fenu-cbc", "capi:fenu(cbc(sm4))-plain64", KeySource::Hsm, "cbc(sm4)", "capi:fenu(cbc(sm4))-plain64"},
    {"fenu-ecb", "capi:fenu(ecb(sm4))-plain64", KeySource::Hsm, "ecb(sm4)", "capi:fenu(ecb(sm4))-plain64"},
    // Names older releases accepted; their rows still list under them.
    {"sm4", "sm4-xts-plain64", KeySource::None, "", "sm4"},
    {"aes256", kLegacyCipher, KeySource::None, "", "aes256"},
};

}  // namespace

std::span<const Algorithm> Algorithms() { return kTable; }

const Algorithm* FindAlgorithm(std::string_view name) {
  auto it = std::ranges::find(kTable, name, &Algorithm::name);
  return it == std::end(kTable) ? nullptr : &*it;
}

std::string CipherFor(std::string_view name) {
  const Algorithm* a = FindAlgorithm(name);
  return std::string(a ? a->cipher : kLegacyCipher);
}

const Algorithm* AlgorithmOfCipher(std::string_view cipher) {
  auto it = std::ranges::find(kTable, cipher, &Algorithm::cipher);
  return it == std::end(kTable) ? nullptr : &*it;
}

std::optional<std::string_view> NameOfCipher(std::string_view cipher) {
  // Two entries hold zorp-yumo-plain64, so it counts 2 and gives no name; aes-xts-plain64 counts 1
  // and gives aes256.
  if (std::ranges::count(kTable, cipher, &Algorithm::cipher) != 1) return std::nullopt;
  return AlgorithmOfCipher(cipher)->name;
}

std::string DisplayCipher(std::string_view cipher) {
  const Algorithm* a = AlgorithmOfCipher(cipher);
  return std::string(a ? a->display : cipher);
}

std::string AlgorithmName(std::string_view cipher) {
  // A shared cipher falls through to its first entry's display text, an unknown one comes back
  // unchanged.
  if (auto name = NameOfCipher(cipher)) return std::string(*name);
  return DisplayCipher(cipher);
}

}  // namespace vopa::vdisk
