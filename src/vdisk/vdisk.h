// Encrypted block volumes and their iSCSI export: the block-volume manager,
// its tables, and the lifecycles of volumes, hosts, mappings and the rebuild.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/store.h"
#include "utils/exec.h"
#include "vconfig/config.h"
#include "utils/secret.h"
#include "verror/error.h"

namespace vopa::vdisk {

struct ApplyOptions;
struct ApplyPlan;
struct DesiredState;

struct EncryptedVolume {
  std::string VolumeName;
  int64_t LUN = 0;
  std::string Device;
  utils::Secret Key;  // read only where it is used
  int64_t Size = 0;  // whole GiB at creation
  std::string Algorithm;      // the crypt target's cipher
  std::string AlgorithmName;  // as given at creation; empty in older rows
};

struct Host {
  std::string Hostname;
  std::string IQN;
  std::string ChapUsername;
  utils::Secret ChapPassword;
};

// The target that holds a host's ACL: the CHAP target for a host with a
// CHAP user, else the open target.
std::string HostTarget(const std::string& chapUser, const std::string& openTarget, const std::string& chapTarget);
// The same with the targets the configuration names.
std::string HostTarget(const vconfig::Config& cfg, const std::string& chapUser);

struct HostVolumeMapping {
  std::string VolumeName;
  std::string Hostname;
  // The mapped LUN the host sees the volume as; rows of older releases
  // have none and use the volume's LUN.
  std::optional<int64_t> MappedLUN{};
  int64_t mappedLun(int64_t volumeLun) const { return MappedLUN.value_or(volumeLun); }
};

// A host as the commands show it: its row and the target its ACL is on.
struct HostRecord : Host {
  std::string Target;
  bool chap() const { return !ChapUsername.empty() && !ChapPassword.empty(); }
};

// A mapping as the commands show it, read with its volume and host rows.
// Each is empty when the row it comes from is not there.
struct MappingRecord {
  std::string VolumeName;
  std::string Hostname;
  std::optional<int64_t> MappedLUN;  // as the host sees it: the row's, else the volume's
  std::optional<int64_t> TpgLUN;     // the volume's LUN
  std::optional<std::string> Target; // the target of the host's ACL
};

// Whether a volume row was made with this algorithm: by its name, or by the
// cipher where either side has no name (rows of older releases).
bool SameAlgorithm(const EncryptedVolume& row, const std::string& algorithmName, const std::string& cipher);

// rtslib's limits: a TPG LUN up to 65535, a mapped LUN in an ACL up to 255.
inline constexpr int64_t kMaxTpgLun = 65535;
inline constexpr int64_t kMaxMappedLun = 255;

// One object the rebuild handled, in the order it did: a target, a row
// (volume, host, mapping) made real, or a leftover no row explains.
struct RebuildItem {
  enum class Outcome { Created, Kept, Removed, Failed };
  // "target", "volume", "host", "mapping"; a leftover's own: "device",
  // "backstore", "acl", "lun", "mapped_lun".
  std::string Kind;
  // Target IQN, volume or host name (a mapping's volume), device or
  // backstore name, an ACL's IQN, "lunN" or "mapped_lunN".
  std::string Name;
  Outcome Action = Outcome::Kept;
  std::string Host;        // mapping
  std::string Target;      // acl, lun, mapped_lun
  std::string IQN;         // acl, mapped_lun
  int64_t Number = -1;     // lun, mapped_lun
  std::string KeyFile;     // device removed: where its table, key included, was kept
  std::optional<verror::Error> Error;  // set when it failed
  // A row made real, as opposed to a target or a leftover.
  bool row() const { return Kind == "volume" || Kind == "host" || Kind == "mapping"; }
};

struct RebuildResult {
  int VolumesSuccess = 0;
  int VolumesFailed = 0;
  int HostsSuccess = 0;
  int HostsFailed = 0;
  int MappingsSuccess = 0;
  int MappingsFailed = 0;
  std::vector<std::string> Errors;
  std::vector<RebuildItem> Items;
};

// ---- keys and devices ----
// Data key for a cipher specification, from the key source of its algorithm
// (the HSM at the configured module).
Result<std::string> GenerateKey(const std::string& cipherSpec, const vconfig::AlgorithmConfig& alg);
Result<int64_t> getDeviceSize(const std::string& device);

// Whether a volume row is read with its key. Only what sets a key up (the
// rebuild making a device) reads it; listings and look-ups leave it empty.
enum class Keys { Omitted, Read };

class Manager : public database::Store {
 public:

  // ---- what the commands and the rebuild read ----
  Result<std::vector<EncryptedVolume>> ListVolumes(Keys keys = Keys::Omitted);
  Result<EncryptedVolume> GetVolume(const std::string& name);
  Result<Host> GetHost(const std::string& hostname);
  Result<std::vector<Host>> ListHosts();
  Result<std::vector<HostVolumeMapping>> ListMappings();
  // Rows joined into what the commands show; a host filter keeps its mappings.
  Result<std::vector<HostRecord>> ListHostRecords();
  Result<HostRecord> GetHostRecord(const std::string& hostname);
  Result<std::vector<MappingRecord>> ListMappingRecords(const std::optional<std::string>& host = std::nullopt);
  Result<std::optional<MappingRecord>> GetMappingRecord(const std::string& volumeName);

  // ---- volume lifecycle ----
  Status CreateEncryptedVolume(const EncryptedVolume& v);
  // Returns the root-only file that keeps the removed device's table.
  Result<std::string> RemoveEncryptedVolume(const std::string& name);

  // ---- host lifecycle ----
  Status CreateHost(const std::string& hostname, const std::string& iqn, const std::string& chapUser,
                    const std::string& chapPassword);
  Status DeleteChap(const std::string& hostname);
  Status RemoveHost(const std::string& hostname);

  // ---- mapping lifecycle ----
  Status CreateMapping(const std::string& volumeName, const std::string& hostname);
  Status RemoveMapping(const std::string& volumeName);
  Result<std::optional<HostVolumeMapping>> GetMappingByVolume(const std::string& volumeName);
  Result<std::vector<HostVolumeMapping>> GetMappingsByHost(const std::string& hostname);
  // Decided from the target's state: true when this run made the TPG LUN;
  // one that exports the volume's backstore is used, any other refused.
  Result<bool> CreateLun(const std::string& target, int64_t lun);

  // ---- rebuild; progress lines go to `out` as they happen ----
  Result<RebuildResult> Rebuild(std::FILE* out);

  // ---- the whole desired state at once (apply.cpp) ----
  // Reads the rows and the target once and plans every difference; changes
  // nothing. `passwords`: CHAP passwords by host name.
  Result<ApplyPlan> PlanApply(const DesiredState& want, const std::map<std::string, utils::Secret>& passwords,
                              const ApplyOptions& options);
  // Makes the plan real, all or nothing; progress lines go to `out`. The
  // plan's removed volumes learn where their key tables went.
  Status Apply(ApplyPlan& plan, std::FILE* out);

  // The store's configuration; a failed read is a parameter error.
  Result<const vconfig::Config*> config();

  // What the last operation did beyond its own change and the operator
  // must hear of (a leftover it removed); emptied by the call.
  std::vector<std::string> TakeWarnings() { return std::exchange(warnings_, {}); }

 protected:
  // The rows under the operations above. Protected, not private: a test's
  // subclass lays rows out and reads them directly.

  // ---- volume rows ----
  Status insertVolume(const EncryptedVolume& v);
  Result<EncryptedVolume> getVolume(const std::string& name, Keys keys = Keys::Omitted);
  Result<std::optional<EncryptedVolume>> getVolumeByDevice(const std::string& device);
  Result<std::vector<EncryptedVolume>> listVolumes(Keys keys = Keys::Omitted);
  Status deleteVolume(const std::string& name);
  // The smallest positive number that no row and none of `alsoTaken` uses;
  // none left up to kMaxTpgLun is a conflict.
  Result<int64_t> generateLUNID(const std::set<int64_t>& alsoTaken = {});

  // ---- host and mapping rows ----
  Status insertHost(const std::string& hostname, const std::string& iqn, const std::string& chapUser,
                    const std::string& chapPassword);
  Result<Host> getHost(const std::string& hostname);
  Result<std::optional<Host>> findHost(const std::string& hostname);  // empty when there is no such row
  Result<std::optional<Host>> getHostByIQN(const std::string& iqn);
  Result<std::vector<Host>> listHosts();
  Status deleteHost(const std::string& hostname);
  Status clearChap(const std::string& hostname);
  // Without a number the row reads as an older release's: the volume's LUN.
  Status insertMapping(const std::string& volumeName, const std::string& hostname,
                       std::optional<int64_t> mappedLun = std::nullopt);
  Result<std::optional<HostVolumeMapping>> getMappingByVolume(const std::string& volumeName);
  Result<std::vector<HostVolumeMapping>> getMappingsByHost(const std::string& hostname);
  Result<std::vector<HostVolumeMapping>> listMappings();
  Status deleteMapping(const std::string& volumeName);
  // The mapped LUN numbers the host's other rows hold (a row without one
  // holds its volume's LUN).
  Result<std::set<int64_t>> mappedLunsOfHost(const std::string& hostname, const std::string& exceptVolume);

  // An existing name is "exists" only on the same disk with the same
  // algorithm (by name, or by cipher where either side has no name).
  Status checkVolExist(const std::string& name, const std::string& device, const std::string& algorithmName,
                       const std::string& cipher);

  // An apply's row changes: removals, then additions, in one transaction.
  Status writeRows(const ApplyPlan& plan);

  std::vector<std::string> warnings_;

 private:
  friend Result<Manager> NewVdiskManager(const vconfig::Config& cfg);
  friend Result<Manager> NewVdiskManagerAt(const std::string& path);
};

// Opens the configured database and creates the three tables when missing.
// `cfg` must outlive the manager.
Result<Manager> NewVdiskManager(const vconfig::Config& cfg);
// The same on an explicit path (tests).
Result<Manager> NewVdiskManagerAt(const std::string& path);

}  // namespace vopa::vdisk
