// `vopa apply`: the appliance brought to a desired state in one go. The rows
// and the target are read once; every difference is planned (and refused
// as a whole when anything conflicts or the appliance is not in step with
// its own rows); then everything is made under one undo journal, so any
// failure leaves the appliance as it was.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vdisk/desired.h"
#include "vdisk/plan.h"
#include "vdisk/state.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {

struct ApplyOptions {
  bool prune = false;         // mappings and hosts not in the file are removed
  bool pruneVolumes = false;  // volumes too (and so their mappings); their keys kept
};

// One object of the file or of the appliance, and what the apply does to it.
struct ApplyChange {
  enum class Action { Create, Keep, Remove, Unlisted, Conflict };
  Action action = Action::Keep;
  std::string kind;    // "volume", "host", "mapping"; "appliance" for drift from the rows
  std::string name;    // volume or host name; a mapping's volume
  std::string host;    // mapping
  std::string detail;  // conflict: why; otherwise what it is
  verror::Kind why = verror::Kind::Conflict;  // conflict: the kind the refusal is reported as
  std::string iqn, chapUser, device, algorithm;  // for the audit rows and the text
  int64_t lun = -1;                              // volume's LUN; mapping's mapped LUN
  std::string keyFile{};  // volume removed: the file its table went to
};

struct ApplyPlan {
  // It holds every key and password: moved, never copied.
  ApplyPlan() = default;
  ApplyPlan(ApplyPlan&&) = default;
  ApplyPlan& operator=(ApplyPlan&&) = default;
  ApplyPlan(const ApplyPlan&) = delete;
  ApplyPlan& operator=(const ApplyPlan&) = delete;

  std::vector<ApplyChange> changes;  // volumes, hosts, mappings; drift first

  // What the apply makes: rows as they will be written. A new volume's key
  // and size are made by the apply; a new host carries its password.
  std::vector<EncryptedVolume> newVolumes;
  std::vector<Host> newHosts;
  std::vector<HostVolumeMapping> newMappings;  // MappedLUN set
  // What it removes, as the rows hold them (keys and passwords included:
  // an undo puts them back).
  std::vector<EncryptedVolume> goneVolumes;
  std::vector<Host> goneHosts;
  std::vector<HostVolumeMapping> goneMappings;
  // CHAP hosts to make whose password was not given.
  std::vector<std::string> passwordsMissing;

  RebuildRows rows;   // as read, keys included
  TargetState state;  // as read, device tables included

  int count(ApplyChange::Action a) const;
  // True when the apply would make or remove something.
  bool changed() const { return count(ApplyChange::Action::Create) + count(ApplyChange::Action::Remove) > 0; }
  const ApplyChange* firstConflict() const;
};

// The state the rows describe, in the file's form (no key, no password).
DesiredState StateOfRows(const std::vector<EncryptedVolume>& volumes, const std::vector<Host>& hosts,
                         const std::vector<HostVolumeMapping>& mappings);

}  // namespace vopa::vdisk
