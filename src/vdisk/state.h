// What the kernel target and device-mapper hold right now, read in one go:
// from configfs where the kernel shows it (read-only, no target shell
// start), otherwise from one `targetcli ls /`, plus the ulvo_vol_N devices
// of device-mapper. The rebuild compares it with the rows, the lifecycles
// use it to avoid names and numbers a leftover still holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vdisk/devmapper.h"
#include "vdisk/targetshell.h"
#include "vdisk/vdisk.h"
#include "verror/error.h"

namespace vopa::vdisk {

struct AclState {
  // CHAP credentials; unknown (nullopt) when only a listing was readable,
  // which shows whether there is authentication but not the values.
  std::optional<std::string> userid;
  std::optional<utils::Secret> password;
  bool hasAuth = false;                   // the listing's "1-way auth" / a non-empty userid
  std::map<int64_t, int64_t> mappedLuns;  // mapped LUN -> TPG LUN
};

struct TpgState {
  bool authentication = false;
  std::map<int64_t, std::string> luns;   // TPG LUN -> block backstore name
  std::map<std::string, AclState> acls;  // initiator IQN, lower-case as the kernel keeps it
};

// One line of a device-mapper table, as `dmsetup table --showkeys` prints
// it: "START LENGTH TYPE ARGS...". For crypt: "CIPHER KEY IV_OFFSET DEVICE
// OFFSET", the device by its number (MAJ:MIN). The whole line holds the key.
struct DmSegment {
  int64_t start = 0;
  int64_t length = 0;
  std::string type;
  std::string cipher;
  utils::Secret key;
  std::string device;
};

struct DmDevice {
  int openCount = 0;
  // Read only when asked for (StateScope::tables): the rebuild judges a
  // device by its table, never by its name.
  std::optional<std::vector<DmSegment>> segments{};
  utils::Secret table{};  // the table as read, key included, to be kept when removed
};

struct TargetState {
  bool fromConfigfs = false;  // credentials are known only then
  // Target IQN (lower-case) -> its portal group tpg1.
  std::map<std::string, TpgState> targets;
  // Block backstore name -> device path.
  std::map<std::string, std::string> backstores;
  // Device-mapper devices named ulvo_vol_N.
  std::map<std::string, DmDevice> devices;

  const TpgState* tpg(const std::string& target) const;
  const AclState* acl(const std::string& target, const std::string& iqn) const;
  // The TPG LUN of `target` that exports backstore `name`, if any.
  std::optional<int64_t> lunOfBackstore(const std::string& target, const std::string& name) const;
  bool hasDevice(const std::string& name) const { return devices.count(name) != 0; }
  bool hasBackstore(const std::string& name) const { return backstores.count(name) != 0; }
};

// ---- what a lifecycle step finds where it is about to make something ----

// Absent: the step makes it. Ours: exactly what the step would have made (an
// earlier interrupted run left it), so it is taken over. Foreign: anything
// else; the command is refused before any change and `detail` says what the
// object holds.
struct Finding {
  enum Kind { Absent, Ours, Foreign } kind = Absent;
  std::string detail;
};

// TPG LUN `lun` of `target`: ours when it exports block/ulvo_vol_<lun>.
Finding FindTpgLun(const TargetState& st, const std::string& target, int64_t lun);
// Mapped LUN `mapped` of the ACL: ours when it points at TPG LUN `lun`.
Finding FindMappedLun(const TargetState& st, const std::string& target, const std::string& iqn, int64_t mapped,
                      int64_t lun);
// The mapped LUN a new mapping of TPG LUN `lun` gets in the ACL `acl` (null
// when the target has none): `lun` itself when it is at most kMaxMappedLun
// and free (so appliances keep the numbers they always had), else one that
// already points at `lun` (an interrupted run's), else the lowest free one.
// Free: neither in the ACL nor in `taken`, the numbers the host's other
// mappings hold. Nothing when 0 to kMaxMappedLun are all used.
std::optional<int64_t> PickMappedLun(const AclState* acl, int64_t lun, const std::set<int64_t>& taken);
// The ACL of `iqn` on `target`: ours when it maps no LUN (a new ACL is made
// without any).
Finding FindAcl(const TargetState& st, const std::string& target, const std::string& iqn);
// A mapped LUN of another initiator that reaches TPG LUN `lun` (on
// `target`, or exporting ulvo_vol_<lun> on another of `targets`): another
// host would see what the initiator `iqn` is about to be given.
struct Exposure {
  std::string target;
  std::string iqn;
  int64_t mappedLun = 0;
};
std::vector<Exposure> OtherMappedLuns(const TargetState& st, const std::vector<std::string>& targets,
                                      const std::string& target, const std::string& iqn, int64_t lun);
// Every LUN number a new volume must not take: a TPG LUN on any target, a
// ulvo_vol_N backstore or device-mapper device.
std::set<int64_t> LunsInUse(const TargetState& st);


// The part of the target a command looks at. Reading every object costs a
// few system calls each, tenths of a second at a few hundred volumes under
// emulation, so a command reads only what its decisions and checks use; the
// rest is left out of the TargetState. The default is everything.
struct StateScope {
  bool devices = true;          // device-mapper's ulvo_vol_N devices
  bool tables = false;          // and their tables, keys included
  bool backstores = true;       // block backstores by name
  bool backstorePaths = true;   // and the device each holds
  // Without backstores: only this one, with its device.
  std::optional<std::string> onlyBackstore;
  bool luns = true;             // each target's TPG LUNs
  bool lunExports = true;       // and what each exports (else an empty name)
  std::optional<int64_t> onlyLun;  // of the TPG LUNs, only this one
  bool acls = true;             // each target's ACLs
  std::optional<std::string> onlyInitiator;  // of the ACLs, only this initiator's
  // With onlyInitiator: the other ACLs too, their mapped LUNs alone (who
  // else reaches a TPG LUN).
  bool otherAclLinks = false;

  static StateScope Everything() { return {}; }
  // The rebuild and its preview: everything, device tables included.
  static StateScope WithTables() {
    StateScope s;
    s.tables = true;
    return s;
  }
  // Host commands: that initiator's ACL on each target.
  static StateScope Initiator(const std::string& iqn);
  // That TPG LUN on each target.
  static StateScope Lun(int64_t lun);
  // Mapping commands: that initiator's ACL and that TPG LUN on each target,
  // every other ACL's mapped LUNs, and the volume's backstore.
  static StateScope Mapping(const std::string& iqn, int64_t lun);
  // Volume commands: backstore names, TPG LUN numbers and the devices.
  static StateScope Volumes();
};

// Parses the tree `targetcli ls /` prints (no colours, as on a pipe).
TargetState ParseTargetcliListing(const std::string& text);
// Reads the target part from a configfs tree rooted at `root`
// (.../config/target). Fails only when `root` itself is unreadable.
Result<TargetState> ReadConfigfs(const std::string& root, const StateScope& scope = {});
// Parses `dmsetup info -c --noheadings -o name,open --separator :`,
// keeping the ulvo_vol_N devices.
std::map<std::string, DmDevice> ParseDmInfo(const std::string& text);
// Adds the tables of `dmsetup table --showkeys` ("NAME: LINE" per segment)
// to the devices read by ParseDmInfo. A device with no line stays unread
// (nullopt): it is never taken for right.
void ParseDmTables(const utils::Secret& text, std::map<std::string, DmDevice>& devices);

// What a volume's disk is, as the kernel names it in a table: "MAJ:MIN" of
// a block device (and its size in sectors when sysfs tells), else the path.
struct DiskIdentity {
  std::string number;
  std::optional<int64_t> sectors;
};
// Where the device checks look at the system.
struct SystemPaths {
  std::string procMounts = "/proc/mounts";
  std::string sysDevBlock = "/sys/dev/block";
  std::string devMapper = "/dev/mapper";
};
void SetSystemPathsForTest(const SystemPaths& paths);
// The node of a device-mapper device, in the device folder the system
// paths name.
std::string DeviceNodePath(const std::string& dmName);
// Whether two keys are the same; the kernel prints a hexadecimal key in
// lower case, whatever case it was given in.
bool SameKey(std::string_view a, std::string_view b);
// `path` as a table names it; sysfs as SetSystemPathsForTest says.
DiskIdentity IdentifyDisk(const std::string& path);
// Why `dev` is not the crypt device of `volume` over `disk`, in words that
// never include a key; nullopt when it is. A device whose table was not
// read is taken as it is (nullopt).
std::optional<std::string> DeviceMismatch(const DmDevice& dev, const EncryptedVolume& volume,
                                          const DiskIdentity& disk);

// Everything at once: configfs when its directory exists, else one
// `targetcli ls /` run (after the lock test, and whole whatever the scope);
// then, with the scope's devices, one `dmsetup info`.
Result<TargetState> ReadTargetState(const StateScope& scope);
inline Result<TargetState> ReadTargetState(bool devices = true) {
  StateScope scope;
  scope.devices = devices;
  return ReadTargetState(scope);
}

inline constexpr const char* kConfigfsTarget = "/sys/kernel/config/target";
// Replaceable by tests; an empty path forces the listing.
void SetConfigfsRootForTest(const std::string& path);

}  // namespace vopa::vdisk
