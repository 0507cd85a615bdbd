// The rebuild's plan: what the target and the device mapper hold compared
// with what the rows say, phase by phase, and the preview built from it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vdisk/state.h"
#include "vdisk/vdisk.h"
#include "verror/error.h"

namespace vopa::vdisk {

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
  // Each volume's disk as a table names it, by the row's device path.
  std::map<std::string, DiskIdentity> disks{};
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
  std::string staleDevice{};  // what a replaced backstore pointed at
  // A device of this name whose table is not the row's (Need::Replace):
  // why, and whether anything but the backstores removed with it holds it,
  // in which case it stays, is never exported, and the item fails.
  std::string deviceMismatch{};
  bool deviceHeld = false;
  bool keyInRows = true;  // some row holds the key of the device found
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
  std::string target{};
  std::string iqn{};
  int64_t lun = 0;                     // the TPG LUN: the volume's number
  int64_t mapped = 0;                  // the mapped LUN in the host's ACL, as the row records it
  Need tpgLun = Need::Keep;
  std::string staleBackstore{};        // what a replaced TPG LUN exported
  std::vector<int64_t> otherLuns{};    // other TPG LUNs of the same backstore, removed first
  Need mappedLun = Need::Keep;
  int64_t staleTpgLun = -1;            // where a replaced mapped LUN pointed
};

// A vopa-named object no row explains.
struct Leftover {
  enum Kind { MappedLun, TpgLun, Acl, Backstore, Device } kind;
  std::string target{};  // TPG LUN, ACL, mapped LUN
  std::string iqn{};     // ACL, mapped LUN
  int64_t number = 0;    // TPG LUN or mapped LUN
  std::string name{};    // backstore or device
  bool open = false;   // device: held open by someone else, so it stays
  bool keyInRows = true;  // device: some row holds its key
};

struct RebuildPlan {
  // It holds every key and password: moved where it is needed, never copied.
  RebuildPlan() = default;
  RebuildPlan(RebuildPlan&&) = default;
  RebuildPlan& operator=(RebuildPlan&&) = default;
  RebuildPlan(const RebuildPlan&) = delete;
  RebuildPlan& operator=(const RebuildPlan&) = delete;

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
  bool keyMissing = false;  // device: holds a key no row has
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
// `keptKeysDir`: where the rebuild keeps the tables of devices it removes.
RebuildPreview PreviewRebuild(const TargetState& state, const RebuildRows& rows,
                              const std::set<std::string>& missingDevices = {},
                              const std::string& keptKeysDir = "kept-keys");

// The rows and target names a rebuild works from; the volume keys only when
// asked for (the rebuild makes devices, a preview does not).
Result<RebuildRows> ReadRebuildRows(Manager& mgr, Keys keys = Keys::Omitted);
// Rows, target and device-mapper state, read as the rebuild reads them;
// nothing is changed.
Result<RebuildPreview> PreviewRebuild(Manager& mgr);

}  // namespace vopa::vdisk
