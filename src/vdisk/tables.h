// The block-volume tables as SQL sees them: for whatever must make them in a
// connection of its own (the backup's copy), apart from the manager.
#pragma once

#include "database/connection.h"
#include "verror/error.h"

namespace vopa::vdisk {

// Creates the volume, host and mapping tables when missing, and adds the
// columns older releases lack.
Status initVdiskTables(sqlite3* db);

}  // namespace vopa::vdisk
