// NAS users with safe boxes: the user table, the box directories with their
// key and XFS quota, and the user lifecycle with its Samba account.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/store.h"
#include "vconfig/config.h"
#include "utils/secret.h"
#include "verror/error.h"

namespace vopa::vnas {

inline constexpr const char* kUserTable = "tbl_user";
inline constexpr int64_t kBaseSUID = 500;
inline constexpr const char* kMountCipherDir = "/mdata/edata/cipher";
inline constexpr const char* kMountPlainDir = "/mdata/edata/plain";
inline constexpr const char* kMountsFile = "/proc/mounts";
inline constexpr const char* kSmbpasswd = "/usr/samba/bin/smbpasswd";
inline constexpr const char* kNoLoginShell = "/usr/sbin/nologin";

// One row of tbl_user. Password is the digest once stored; the record handed
// to CreateUser carries the password as typed.
struct User {
  int64_t UID = 0;
  std::string Name;
  utils::Secret Password;
  int64_t SUID = 0;
  int64_t BQuota = 0;  // KiB
  int64_t Status = 0;
  std::string Sig;
  utils::Secret Sek;
};

// One user's safe box: key, its SM3 check value, SUID and directories.
struct BoxInfo {
  int64_t Suid = 0;
  std::string Sig;
  utils::Secret Esek;
  std::string EdataMnt;
  std::string EdataCipherPath;
  std::string MountCipherPath;
  std::string MountPlainPath;

  // Fills the three paths from Suid and the data path (lexically cleaned).
  void SetBoxPath(const std::string& edataPath);
  // Sets the paths under `edataPath` and replaces whatever an earlier box of
  // this SUID left with fresh, empty directories and the link; only the link
  // decides the result.
  Status makeDirs(const std::string& edataPath);
  // After the system was reinstalled: sets the paths and makes whichever of
  // the directories and the link is missing, as makeDirs makes them; what
  // is there (the data file system's box with its files, a mounted plain
  // directory) is kept. The box directory is given back its mode and
  // owner; a link pointing elsewhere is pointed back. Each path made or
  // mended is appended to `made`.
  Status restoreDirs(const std::string& edataPath, std::vector<std::string>& made);
  // Hard block limit of `quota` KiB for Suid on the XFS file system mounted
  // exactly at mountPoint. `mountsFile` is the mount table to read.
  Status setUserQuota(const std::string& mountPoint, int64_t quota, const std::string& mountsFile = kMountsFile) const;
};

// Lexical clean of a slash-separated path: repeated separators, "." and
// "x/.." go, no trailing separator; "" becomes ".".
std::string cleanPath(const std::string& path);
// Joins the non-empty parts with "/" and cleans the result ("" when all are empty).
std::string joinPath(const std::vector<std::string>& parts);

// Type of the file system mounted exactly at mountPoint, from the mount table.
Result<std::string> getFilesystemType(const std::string& mountPoint, const std::string& mountsFile = kMountsFile);

// SM3 digest of `data` as 64 lowercase hex characters.
Result<std::string> sm3Hex(const utils::Secret& data);
// Salted one-way digest of a password for the password column (argon2id).
Result<std::string> hashPassword(const utils::Secret& password);
// True when `digest` was made by hashPassword from `password`.
bool verifyPassword(const utils::Secret& digest, const utils::Secret& password);

// The Unix account userN Samba needs before it adds userN: when there is
// none, a locked, no-login system account with uid N whose group is userN
// (made first with gid N when missing). An existing account is used as it
// is; nothing removes it, as a later user of the same SUID needs it again.
Status ensureUnixAccount(int64_t suid);

// What a creation could not do without failing it, one text per failed
// step (the user is stored all the same).
using Warnings = std::vector<std::string>;

// "/usr/samba/bin/smbpasswd -d user%d"
std::string disableCommandLine(int64_t suid);
// The pipeline that drops the client connections of account user%d.
std::string dropSessionsCommandLine(int64_t suid);

// The NAS user manager: one per command run, owning its database connection.
class Manager : public database::Store {
 public:
  Result<BoxInfo> NewSafeBox(int64_t quota);
  Result<Warnings> CreateUser(User user);
  Result<User> GetUserByName(const std::string& name);
  Result<std::vector<User>> ListUsers();
  Status DeleteUser(int64_t uid);
  // Brings back what the row knows of a stored user on a reinstalled
  // system: the Unix account and group, the box directories and the
  // quota. Nothing there is replaced or emptied, so it may run again. What
  // was missing and made comes back, one text each; the Samba account is
  // not made (its password digest lives in Samba's own files).
  Result<std::vector<std::string>> RestoreUser(const User& user);

 protected:
  // The rows under the operations above. Protected, not private: a test's
  // subclass lays rows out and reads them directly.
  Status insertUser(const User& user);
  Result<User> getUser(int64_t uid);
  // No row: an empty optional and no error.
  Result<std::optional<User>> getUserByName(const std::string& name);
  Result<std::vector<User>> listUsers();
  Status deleteUser(int64_t uid);
  Result<int64_t> generateSUID();

 private:
  friend Result<Manager> NewVnasManager(const vconfig::Config& cfg);
  friend Result<Manager> NewVnasManagerAt(const std::string& dbPath);
};

// Opens the configured database (default /mdata/db/vopa.db) with the user table.
// `cfg` must outlive the manager.
Result<Manager> NewVnasManager(const vconfig::Config& cfg);
// The same on an explicit database path.
Result<Manager> NewVnasManagerAt(const std::string& dbPath);

}  // namespace vopa::vnas
