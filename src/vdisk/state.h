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
#include <vector>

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

struct DmDevice {
  int openCount = 0;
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
// Mapped LUN `lun` of the ACL: ours when it points at TPG LUN `lun`.
Finding FindMappedLun(const TargetState& st, const std::string& target, const std::string& iqn, int64_t lun);
// The ACL of `iqn` on `target`: ours when it maps no LUN (a new ACL is made
// without any).
Finding FindAcl(const TargetState& st, const std::string& target, const std::string& iqn);
// Every LUN number a new volume must not take: a TPG LUN on any target, a
// ulvo_vol_N backstore or device-mapper device.
std::set<int64_t> LunsInUse(const TargetState& st);

// N of a name "ulvo_vol_N" (N a positive decimal without leading zero).
std::optional<int64_t> VopaLunOf(const std::string& name);
std::string LowerIQN(std::string s);

// Parses the tree `targetcli ls /` prints (no colours, as on a pipe).
TargetState ParseTargetcliListing(const std::string& text);
// Reads the target part from a configfs tree rooted at `root`
// (.../config/target). Fails only when `root` itself is unreadable.
Result<TargetState> ReadConfigfs(const std::string& root);
// Parses `dmsetup info -c --noheadings -o name,open --separator :`,
// keeping the ulvo_vol_N devices.
std::map<std::string, DmDevice> ParseDmInfo(const std::string& text);

// Everything at once: configfs when its directory exists, else one
// `targetcli ls /` run (after the lock test); then, with `devices`, one
// `dmsetup info`.
Result<TargetState> ReadTargetState(bool devices = true);

// ---- the rebuild's comparison of state and rows ----

// What one object needs: nothing, to be made, or to be removed and made
// again because it points at the wrong thing.
enum class Need { Keep, Create, Replace };

struct RebuildRows {
  std::vector<EncryptedVolume> volumes;
  std::vector<Host> hosts;
  std::vector<HostVolumeMapping> mappings;
  std::string plainTarget;
  std::string chapTarget;
};

struct TargetPlan {
  std::string name;
  Need target = Need::Keep;
  bool setAuthentication = false;  // CHAP target only
};

struct VolumePlan {
  EncryptedVolume volume;
  std::string dmName;
  Need device = Need::Keep;
  Need backstore = Need::Keep;
  std::string staleDevice;  // what a replaced backstore pointed at
};

struct HostPlan {
  Host host;
  std::string target;
  Need acl = Need::Keep;
  bool setChap = false;
  bool chapKept = false;  // credentials found right
};

struct MappingPlan {
  HostVolumeMapping mapping;
  bool rowsMissing = false;  // volume or host row absent: the item fails
  std::string target;
  std::string iqn;
  int64_t lun = 0;
  Need tpgLun = Need::Keep;
  std::string staleBackstore;          // what a replaced TPG LUN exported
  std::vector<int64_t> otherLuns;      // other TPG LUNs of the same backstore, removed first
  Need mappedLun = Need::Keep;
  int64_t staleTpgLun = -1;            // where a replaced mapped LUN pointed
};

// A vopa-named object no row explains.
struct Leftover {
  enum Kind { MappedLun, TpgLun, Acl, Backstore, Device } kind;
  std::string target;  // TPG LUN, ACL, mapped LUN
  std::string iqn;     // ACL, mapped LUN
  int64_t number = 0;  // TPG LUN or mapped LUN
  std::string name;    // backstore or device
  bool open = false;   // device: held open by someone else, so it stays
};

struct RebuildPlan {
  TargetPlan plain, chap;
  std::vector<VolumePlan> volumes;
  std::vector<Leftover> volumeLeftovers;   // backstores, then devices
  std::vector<HostPlan> hosts;
  std::vector<Leftover> hostLeftovers;     // ACLs
  std::vector<MappingPlan> mappings;
  std::vector<Leftover> mappingLeftovers;  // mapped LUNs, then TPG LUNs
};

// Compares what the target holds with what the rows say. Pure: the steps of
// every phase, in the order the rebuild reports them.
RebuildPlan PlanRebuild(const TargetState& state, const RebuildRows& rows);

// True when the plan removes nothing a later phase depends on (a backstore
// takes its LUNs with it, an ACL its mapped LUNs): the phases' steps then
// leave every later phase's plan as it is, and may all go out at once.
bool OnlyAdds(const RebuildPlan& plan);

// ---- what a rebuild would do, without doing it ----

// The plan each phase of the rebuild meets: the first plan when it only
// adds; otherwise each phase planned from the state the phases before it
// leave, as the rebuild does after reading the state again.
RebuildPlan PlanRebuildPhases(const TargetState& state, const RebuildRows& rows);

// One object a rebuild would make, remove, set, leave or fail on.
struct PreviewChange {
  enum Action { Create, Remove, Set, Skip, Fail } action = Create;
  std::string phase;   // "targets", "volumes", "hosts", "mappings"
  std::string item;    // its row ("vol1", "hosta", "vol1 -> hosta"); empty for targets and leftovers
  std::string object;  // "target", "authentication", "device", "backstore", "acl", "chap", "lun", "mapped_lun", "row"
  std::string name;    // target, backstore or device name, CHAP user, or the failure's text
  std::string target;  // ACL, LUN, mapped LUN
  std::string iqn;     // ACL, mapped LUN
  int64_t number = -1; // LUN or mapped LUN
  std::string line;    // the rebuild's line for it, saying "将" (will) where the rebuild says "已" (done)
};

struct RebuildPreview {
  std::vector<PreviewChange> changes;  // in the order the rebuild goes
  int right = 0;                       // objects already as the rows say
  size_t volumes = 0, hosts = 0, mappings = 0;
  int count(PreviewChange::Action a) const;
  // True when a rebuild would change something or fail an item.
  bool drift() const;
};

// `missingDevices`: physical devices of volume rows that do not exist (the
// rebuild fails those volumes).
RebuildPreview PreviewRebuild(const TargetState& state, const RebuildRows& rows,
                              const std::set<std::string>& missingDevices = {});

// The rows and target names a rebuild works from; the volume keys only when
// asked for (the rebuild makes devices, a preview does not).
Result<RebuildRows> ReadRebuildRows(vdiskManager& mgr, Keys keys = Keys::Omitted);
// Rows, target and device-mapper state, read as the rebuild reads them;
// nothing is changed.
Result<RebuildPreview> PreviewRebuild(vdiskManager& mgr);

inline constexpr const char* kConfigfsTarget = "/sys/kernel/config/target";
// Replaceable by tests; an empty path forces the listing.
void SetConfigfsRootForTest(const std::string& path);

}  // namespace vopa::vdisk
