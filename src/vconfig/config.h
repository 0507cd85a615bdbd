// The appliance's configuration: built-in defaults overwritten from the TOML
// file. The program reads it once at start and passes it to whatever needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "verror/error.h"

namespace vopa::vconfig {

inline constexpr const char* kDefaultConfigPath = "/etc/tarvo/tarvo.toml";
inline constexpr const char* kDefaultDBPath = "/mdata/db/vopa.db";
inline constexpr const char* kDefaultBatchApplier = "/usr/lib/vopa/vopa-lio-batch";
inline constexpr const char* kDefaultSavedConfig = "/etc/rtslib-fb-target/saveconfig.json";

struct ISCSIConfig {
  std::string TargetName = "iqn.2024-01.cn.tarvo:server.withoutchap";
  std::string ChapTargetName = "iqn.2024-01.cn.tarvo:server.chap";
  // Seconds one target-shell run may take before it is killed. Each run
  // starts Python and saves the whole configuration: a slow machine or a
  // large appliance needs more than other tools do.
  int64_t TargetcliTimeout = 10;
  // The rebuild's phases go through this program (the same one-line
  // scripts, applied in one process) when it is executable; empty: the
  // target shell does them too.
  std::string BatchApplier = kDefaultBatchApplier;
  // The file the target's restore reads at boot; read (never written) to
  // tell what the next boot restores when a save failed.
  std::string SavedConfigFile = kDefaultSavedConfig;
};
struct LogConfig {
  std::string Level = "debug";
  std::string FilePath = "/var/log/vopa.log";
};
struct NASConfig {
  std::string EDataPath = "/edata";
};
struct DatabaseConfig {
  std::string DBPath = kDefaultDBPath;
  // Seconds a state-changing command waits for the appliance lock.
  int64_t LockTimeout = 60;
};
struct AlgorithmConfig {
  std::string EncryptionAlgorithm = "zorp-bexa";
  int64_t KeyLength = 16;
  std::string HSMAddress = "127.0.0.1:8008";
  int64_t HSMKeyIndex = 2;
};
struct BackupConfig {
  // age X25519 recipients every `vopa backup` encrypts to when it is given
  // none: a nightly job then needs neither a flag nor a secret.
  std::vector<std::string> Recipients;
};
struct VersionConfig {
  std::string Version = "v1.0.0-3";
};

struct Config {
  ISCSIConfig ISCSI;
  LogConfig Log;
  NASConfig NAS;
  DatabaseConfig Database;
  AlgorithmConfig Algorithm;
  BackupConfig Backup;
  VersionConfig Version;

  // Database.DBPath, or the default path when it is empty.
  std::string DBPath() const;
  std::string ISCSITargetName() const { return ISCSI.TargetName; }
};

// Reads the file (getConfigPath()) over the built-in defaults and checks the
// values; a missing file gives the defaults.
Result<Config> Load();

// Every key of the file with its built-in default, in file order.
struct KeyInfo {
  std::string section, key, type, defaultValue, description;
};
std::vector<KeyInfo> Keys();

// VOPA_CONFIG when set and not empty, else the default path.
std::string getConfigPath();

// Decodes TOML text into `cfg` (exposed for tests). Text that is not valid
// UTF-8 is refused before the parser sees it.
Status decodeInto(Config& cfg, const std::string& text, const std::string& sourceName);
// Values the rest of the program relies on: a bad one names its key.
Status checkValues(const Config& cfg);

// An age X25519 recipient as age-keygen prints it: "age1" and 58 bech32
// characters (a public key; never an identity).
bool IsAgeRecipient(const std::string& text);

// Bounds of the checked values.
inline constexpr int64_t kMinKeyLength = 8;
inline constexpr int64_t kMaxKeyLength = 4096;
inline constexpr int64_t kMaxLockTimeout = 24 * 3600;
inline constexpr int64_t kMaxTargetcliTimeout = 3600;

}  // namespace vopa::vconfig
