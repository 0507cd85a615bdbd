// Device-mapper: the names of vopa's crypt devices, their tables, and every
// `dmsetup` run vopa makes (create, remove, and the reads of the device list
// and of the tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/exec.h"
#include "utils/secret.h"

namespace vopa::vdisk {

// ---- names and paths derived from a LUN ----
std::string DMName(int64_t lun);  // ulvo_vol_%d
// N of a name DMName makes, "ulvo_vol_N" (N a positive decimal without a
// leading zero); nullopt for any other name.
std::optional<int64_t> VopaLunOf(const std::string& name);
std::string MappedPath(const std::string& dmName);  // /dev/mapper/%s
// The device-mapper table of a volume; it holds the key.
utils::Secret TableLine(int64_t sectors, const std::string& cipher, const utils::Secret& key,
                        const std::string& device);

namespace devmapper {

// `dmsetup create NAME` with its table on standard input, never in argv.
// `secrets` are masked wherever the run is shown.
utils::CmdResult Create(const std::string& name, const utils::Secret& table, const utils::Secrets& secrets);
// `dmsetup remove NAME`.
utils::CmdResult Remove(const std::string& name);
// Name and open count of every device, one "NAME:OPEN" line each.
utils::CmdResult Info();
// The table of one device with its key, or of every device ("NAME: LINE"
// per segment, up to kMaxTablesOutput). The output holds keys: the caller
// moves it into a utils::Secret at once and never shows it.
utils::CmdResult Table(const std::string& name);
utils::CmdResult Tables();
inline constexpr size_t kMaxTablesOutput = size_t{64} << 20;

}  // namespace devmapper
}  // namespace vopa::vdisk
