// Every dmsetup run, each written once.
#include "vdisk/devmapper.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace vopa::vdisk {
namespace {

// Shared by DMName and VopaLunOf so that each stays the inverse of the other.
constexpr std::string_view kDMPrefix = "ulvo_vol_";

}  // namespace

std::string DMName(int64_t lun) { return fmt::format("{}{}", kDMPrefix, lun); }

std::optional<int64_t> VopaLunOf(const std::string& name) {
  if (!name.starts_with(kDMPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(kDMPrefix.size());
  // Otherwise ulvo_vol_07 would read as LUN 7, although DMName(7) makes ulvo_vol_7, and two names
  // would stand for one LUN.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit, so 12x would pass as 12 without the `end` test. It
  // also accepts a minus sign, which `n <= 0` refuses; overflow shows in `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return n;
}

std::string MappedPath(const std::string& dmName) { return fmt::format("/dev/mapper/{}", dmName); }

utils::Secret TableLine(int64_t sectors, const std::string& cipher, const utils::Secret& key,
                        const std::string& device) {
  // The key is appended to a Secret rather than formatted in, so no ordinary string holds it. The
  // zeros after the key are the IV offset and the start sector on the device.
  return utils::Secret(fmt::format("0 {} crypt {} ", sectors, cipher)) + key.view() + fmt::format(" 0 {} 0", device);
}

namespace devmapper {

utils::CmdResult Create(const std::string& name, const utils::Secret& table, const utils::Secrets& secrets) {
  return utils::ExecuteCmd("dmsetup", {"create", name}, utils::Duration::zero(), table, secrets);
}

utils::CmdResult Remove(const std::string& name) { return utils::ExecuteCmd("dmsetup", {"remove", name}); }

utils::CmdResult Info() {
  return utils::ExecuteCmd("dmsetup", {"info", "-c", "--noheadings", "-o", "name,open", "--separator", ":"});
}

utils::CmdResult Table(const std::string& name) {
  // Without --showkeys dmsetup blanks the key in its output.
  return utils::ExecuteCmd("dmsetup", {"table", "--showkeys", name});
}

// A large appliance lists more than the runner keeps by default, and a
// listing without its top would lose devices.
utils::CmdResult Tables() {
  return utils::ExecuteCmd("dmsetup", {"table", "--showkeys"}, utils::Duration::zero(), std::nullopt, {}, false,
                           kMaxTablesOutput);
}

}  // namespace devmapper
}  // namespace vopa::vdisk
