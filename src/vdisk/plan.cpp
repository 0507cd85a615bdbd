// The rebuild's plan: a pure comparison of the target's state with the rows.
#include "vdisk/plan.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vopa::vdisk {

namespace {

// Whether some row's key is the one the device's table holds.
bool keyInRows(const DmDevice& dev, const RebuildRows& rows) {
  // A device without a segment list gives nothing to judge by, so its key is not reported as
  // missing.
  if (!dev.segments) return true;
  for (const auto& seg : *dev.segments)
    for (const auto& v : rows.volumes)
      if (!v.Key.empty() && SameKey(seg.key.view(), v.Key.view())) return true;
  // Reached when no segment matched. One matching segment among several is already enough for
  // true, and an empty segment list also gives true because it holds no key that could be lost.
  // Rows read without their keys match nothing.
  return dev.segments->empty();
}

}  // namespace

// Host and mapping plans look at the targets' ACLs and LUNs, not at the list of devices, so a
// leftover device does not count here. Mapping replacements and leftovers do not count either,
// because no phase comes after the mappings.
bool OnlyAdds(const RebuildPlan& plan) {
  for (const auto& vp : plan.volumes)
    if (vp.backstore == Need::Replace || vp.device == Need::Replace) return false;
  for (const auto& l : plan.volumeLeftovers)
    if (l.kind == Leftover::Backstore) return false;
  return plan.hostLeftovers.empty();
}

// The sections run in order because each leaves something for the next: the volume loop collects
// the LUNs that decide which devices and backstores are leftovers, and the host loop collects the
// ACLs that decide which mapped LUNs are looked at one by one.
RebuildPlan PlanRebuild(const TargetState& st, const RebuildRows& rows) {
  RebuildPlan p;
  p.plain.name = rows.plainTarget;
  p.plain.target = st.tpg(rows.plainTarget) ? Need::Keep : Need::Create;
  p.chap.name = rows.chapTarget;
  const TpgState* chapTpg = st.tpg(rows.chapTarget);
  p.chap.target = chapTpg ? Need::Keep : Need::Create;
  // Also true when the CHAP target does not exist yet, so creating it and setting its
  // authentication go together.
  p.chap.setAuthentication = chapTpg == nullptr || !chapTpg->authentication;
  std::vector<std::string> ours{LowerIQN(rows.plainTarget)};
  // With both target names equal after lower-casing, the list keeps one entry; two would report
  // each leftover on that target twice.
  if (LowerIQN(rows.chapTarget) != ours[0]) ours.push_back(LowerIQN(rows.chapTarget));

  // Volumes: device and backstore of each row; ulvo_vol_N nobody owns.
  std::set<int64_t> volumeLuns;
  for (const auto& v : rows.volumes) {
    VolumePlan vp{.volume = v, .dmName = DMName(v.LUN)};
    volumeLuns.insert(v.LUN);
    vp.device = Need::Create;
    if (auto d = st.devices.find(vp.dmName); d != st.devices.end()) {
      vp.device = Need::Keep;
      auto disk = rows.disks.find(v.Device);
      // A row whose disk is not in the map is compared with an empty identity, not skipped.
      if (auto why = DeviceMismatch(d->second, v, disk == rows.disks.end() ? DiskIdentity{} : disk->second)) {
        vp.device = Need::Replace;
        vp.deviceMismatch = *why;
        vp.keyInRows = keyInRows(d->second, rows);
      }
    }
    auto bs = st.backstores.find(vp.dmName);
    if (bs == st.backstores.end()) {
      vp.backstore = Need::Create;
    } else if (bs->second != MappedPath(vp.dmName) || vp.device == Need::Replace) {
      // A backstore over a wrong device goes with it: nothing of ours may
      // hold that device, and no host may reach it meanwhile.
      vp.backstore = Need::Replace;
      // This can be the correct path: a backstore that points at the right name is still replaced
      // when the device under that name is wrong.
      vp.staleDevice = bs->second;
    }
    p.volumes.push_back(std::move(vp));
  }
  // Keyed by the path a backstore points at. It must be complete, with both replaced and leftover
  // backstores counted, before any open count is compared with it.
  std::map<std::string, int> released;  // device holds that go with removed backstores
  for (const auto& vp : p.volumes)
    if (vp.backstore == Need::Replace) ++released[vp.staleDevice];
  for (const auto& [name, dev] : st.backstores) {
    auto lun = VopaLunOf(name);
    // Names that VopaLunOf does not recognise are passed over, so other software's backstores
    // never enter the plan.
    if (!lun || volumeLuns.count(*lun)) continue;
    p.volumeLeftovers.push_back({.kind = Leftover::Backstore, .name = name});
    ++released[dev];
  }
  for (const auto& [name, dev] : st.devices) {
    auto lun = VopaLunOf(name);
    if (!lun || volumeLuns.count(*lun)) continue;
    Leftover l{.kind = Leftover::Device, .name = name};
    // Holds that end with removed backstores are subtracted first. With an open count of 1 and one
    // such backstore, 1 - 1 = 0 and the device can go; with an open count of 2, 1 remains and it
    // stays.
    l.open = dev.openCount - released[MappedPath(name)] > 0;
    l.keyInRows = keyInRows(dev, rows);
    p.volumeLeftovers.push_back(std::move(l));
  }
  // A second pass, because a leftover backstore may also hold a row's device and those are counted
  // only after the first loop. The at() cannot miss: Replace is set only for a device found in the
  // state.
  for (auto& vp : p.volumes)
    if (vp.device == Need::Replace)
      vp.deviceHeld = st.devices.at(vp.dmName).openCount - released[MappedPath(vp.dmName)] > 0;

  // Hosts: the ACL on the host's target and its credentials.
  std::set<std::pair<std::string, std::string>> wantedAcls;
  for (const auto& h : rows.hosts) {
    HostPlan hp{h, HostTarget(h.ChapUsername, rows.plainTarget, rows.chapTarget)};
    const AclState* acl = st.acl(hp.target, h.IQN);
    // The ACL is looked up only on the target this host belongs to. One left on the other target,
    // say after the host gained a CHAP user, does not satisfy the row and becomes a leftover
    // below.
    hp.acl = acl ? Need::Keep : Need::Create;
    // Both values are needed. A host with just one of them gets neither flag, so its credentials
    // are neither set nor counted as right.
    if (!h.ChapUsername.empty() && !h.ChapPassword.empty()) {
      // A listing shows only that there is authentication, not the values.
      bool right = acl && (st.fromConfigfs ? acl->userid == h.ChapUsername && acl->password == h.ChapPassword
                                           : acl->hasAuth);
      hp.setChap = !right;
      hp.chapKept = right;
    }
    // Both parts are lower-cased to match the entries of ours and the ACL keys they are compared
    // with below.
    wantedAcls.insert({LowerIQN(hp.target), LowerIQN(h.IQN)});
    p.hosts.push_back(std::move(hp));
  }
  for (const auto& t : ours) {
    const TpgState* tpg = st.tpg(t);
    if (tpg == nullptr) continue;
    for (const auto& [iqn, acl] : tpg->acls)
      if (!wantedAcls.count({t, iqn})) p.hostLeftovers.push_back({.kind = Leftover::Acl, .target = t, .iqn = iqn});
  }

  // Mappings: the TPG LUN on the host's target and the mapped LUN in its ACL.
  std::map<std::string, const EncryptedVolume*> volumeByName;
  // The maps hold pointers into rows, which must not change while they are in use. If a name
  // occurs twice, the later row wins.
  for (const auto& v : rows.volumes) volumeByName[v.VolumeName] = &v;
  std::map<std::string, const Host*> hostByName;
  for (const auto& h : rows.hosts) hostByName[h.Hostname] = &h;
  std::set<std::pair<std::string, int64_t>> wantedLuns, handledLuns;
  std::set<std::tuple<std::string, std::string, int64_t>> wantedMapped;
  for (const auto& m : rows.mappings) {
    MappingPlan mp{.mapping = m};
    auto v = volumeByName.find(m.VolumeName);
    auto h = hostByName.find(m.Hostname);
    // Nothing is added to the wanted sets for such a mapping, so LUNs it may have left on a target
    // become leftovers unless another mapping claims them.
    if (v == volumeByName.end() || h == hostByName.end()) {
      mp.rowsMissing = true;
      p.mappings.push_back(std::move(mp));
      continue;
    }
    mp.target = HostTarget(h->second->ChapUsername, rows.plainTarget, rows.chapTarget);
    mp.iqn = h->second->IQN;
    mp.lun = v->second->LUN;
    mp.mapped = m.mappedLun(mp.lun);
    const std::string dm = DMName(mp.lun);
    const std::string t = LowerIQN(mp.target);
    mp.tpgLun = Need::Create;
    if (const TpgState* tpg = st.tpg(mp.target)) {
      if (auto it = tpg->luns.find(mp.lun); it != tpg->luns.end()) {
        mp.tpgLun = it->second == dm ? Need::Keep : Need::Replace;
        if (mp.tpgLun == Need::Replace) mp.staleBackstore = it->second;
      }
      // The same backstore exported under another number. If volume LUN 7 is also found at TPG LUN
      // 3, 3 goes into otherLuns, and handledLuns keeps it from being listed again as a leftover.
      for (const auto& [k, bs] : tpg->luns)
        if (k != mp.lun && bs == dm) {
          mp.otherLuns.push_back(k);
          handledLuns.insert({t, k});
        }
    }
    mp.mappedLun = Need::Create;
    if (const AclState* acl = st.acl(mp.target, mp.iqn)) {
      if (auto it = acl->mappedLuns.find(mp.mapped); it != acl->mappedLuns.end()) {
        if (it->second != mp.lun) {
          mp.mappedLun = Need::Replace;
          mp.staleTpgLun = it->second;
        } else if (mp.tpgLun == Need::Keep) {
          mp.mappedLun = Need::Keep;
        }  // else it goes with the replaced TPG LUN and is made again
      }
    }
    wantedLuns.insert({t, mp.lun});
    wantedMapped.insert({t, LowerIQN(mp.iqn), mp.mapped});
    p.mappings.push_back(std::move(mp));
  }
  for (const auto& t : ours) {
    const TpgState* tpg = st.tpg(t);
    if (tpg == nullptr) continue;
    for (const auto& [iqn, acl] : tpg->acls) {
      if (!wantedAcls.count({t, iqn})) continue;  // the whole ACL goes in the hosts phase
      for (const auto& [m, k] : acl.mappedLuns)
        if (!wantedMapped.count({t, iqn, m})) p.mappingLeftovers.push_back({.kind = Leftover::MappedLun, .target = t, .iqn = iqn, .number = m});
    }
  }
  // A separate loop, so that the mapped LUNs of both targets come before the first TPG LUN in the
  // list.
  for (const auto& t : ours) {
    const TpgState* tpg = st.tpg(t);
    if (tpg == nullptr) continue;
    for (const auto& [k, bs] : tpg->luns)
      if (!wantedLuns.count({t, k}) && !handledLuns.count({t, k}))
        p.mappingLeftovers.push_back({.kind = Leftover::TpgLun, .target = t, .number = k});
  }
  return p;
}

}  // namespace vopa::vdisk
