// The NAS user table as SQL sees it: for whatever must make it in a
// connection of its own (the backup's copy), apart from the manager.
#pragma once

#include "database/connection.h"
#include "verror/error.h"

namespace vopa::vnas {

// Creates the user table when missing.
Status initVnasTables(sqlite3* db);

}  // namespace vopa::vnas
