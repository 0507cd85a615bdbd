// A consistent copy of the database while other processes may write to it:
// SQLite's online backup, checked before it is given its name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/connection.h"
#include "verror/error.h"

namespace vopa::database {

struct BackupResult {
  std::string path;                     // the copy, as written
  int64_t bytes = 0;
  std::map<std::string, int64_t> rows;  // rows of each table checked
  bool encrypted = false;
};

// The program that encrypts a copy, run through the command runner.
inline constexpr const char* kAgeProgram = "age";

// Copies the database at `source` (which must exist; it is opened
// read-only and never written) into the new file `dest`, owner-only; `init`
// then makes in the copy the tables and columns every command's first open
// makes. `dest` is never overwritten and never followed when it is a
// link: the copy is written beside it under a temporary name, checked
// (integrity and every table of `tables`), synced and only then renamed
// into place without replacing anything. No lock beyond SQLite's read lock
// for the copy itself is taken.
//
// With `recipients` (age X25519 public keys) the copy is made and checked in
// memory only and streamed to `age`, which writes the age file encrypted to
// every recipient under the temporary name: the database in clear never
// touches a disk, and the appliance cannot read its own backup.
Result<BackupResult> Backup(const std::string& source, const std::string& dest, const InitFunc& init,
                            const std::vector<std::string>& tables, const std::vector<std::string>& recipients = {});

}  // namespace vopa::database
