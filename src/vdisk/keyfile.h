// Keys that leave device-mapper without a row to hold them: before vopa
// removes a crypt device (a volume deleted, a leftover or a device over the
// wrong disk taken away by the rebuild), its table, key included, goes to a
// file only root can read, beside the database. Data written under that key
// can then still be read, whatever the database says.
#pragma once

#include <string>

#include "utils/secret.h"
#include "verror/error.h"

namespace vopa::vdisk {

// The folder beside the database at `dbPath` that holds them (mode 0700).
std::string KeptKeysDir(const std::string& dbPath);

// Writes `table` (the device's table lines as `dmsetup table --showkeys`
// prints them) to a new file "<dmName>-<UTC time>.table", mode 0600, in
// KeptKeysDir, synced with its folder before this returns. Returns the
// file's path. A folder that is a link, not a directory, or open to anyone
// but its owner is refused: the key would not be kept safely, so the device
// must not be removed.
Result<std::string> KeepTable(const std::string& dbPath, const std::string& dmName, const utils::Secret& table);

}  // namespace vopa::vdisk
