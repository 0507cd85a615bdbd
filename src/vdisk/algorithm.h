// The encryption algorithms a volume can be made with: the name an operator
// gives (flag or configuration), the device-mapper cipher stored in the row,
// where its data key comes from, and how a listing shows the cipher. Every
// place that turns one of these into another reads this one table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vopa::vdisk {

enum class KeySource {
  Software,  // random bytes from the kernel
  Hsm,       // the HSM key tool `fenu`, in `hsmMode`
  None,      // no key can be had: creation fails at the key step
};

struct Algorithm {
  std::string_view name;     // -a and Algorithm.EncryptionAlgorithm
  std::string_view cipher;   // the crypt target's cipher, as stored in the row
  KeySource keys;
  std::string_view hsmMode;  // fenu's -a, for Hsm
  std::string_view display;  // the listing's 算法 column
};

std::span<const Algorithm> Algorithms();

// The entry an operator's name stands for; none for an unknown name.
const Algorithm* FindAlgorithm(std::string_view name);
// The cipher for an operator's name. An unknown name gets the legacy cipher,
// which has no key source, so its creation fails at the key step naming it.
std::string CipherFor(std::string_view name);
// The first entry with this cipher (the key source is the same for all).
const Algorithm* AlgorithmOfCipher(std::string_view cipher);
// The name of the one entry with this cipher; none when no entry or several
// share it (zorp-bexa and hwac both make zorp-yumo-plain64).
std::optional<std::string_view> NameOfCipher(std::string_view cipher);
// How a listing shows a stored cipher: its entry's display text, else the
// cipher itself.
std::string DisplayCipher(std::string_view cipher);
// The algorithm of a stored cipher by its operator's name where the cipher
// tells it, else as the listing shows it (the row keeps only the cipher).
std::string AlgorithmName(std::string_view cipher);

// What rows written without an algorithm hold (the column's default), and
// what an unknown name maps to.
inline constexpr std::string_view kLegacyCipher = "aes-xts-plain64";

}  // namespace vopa::vdisk
