// What a rebuild would do, told before it runs: the same rows, the same
// state and the same planning as the rebuild, and nothing sent anywhere.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "vconfig/config.h"
#include "vdisk/internal.h"
#include "vdisk/keyfile.h"
#include "vdisk/plan.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using A = PreviewChange::Action;

// A removed backstore takes the TPG LUNs that export it, and those the
// mapped LUNs that point at them, as the kernel does.
void dropBackstore(TargetState& st, const std::string& name) {
  st.backstores.erase(name);
  // Goes through all targets in the state, not just the two the plan names, since any of them may
  // export the backstore.
  for (auto& [iqn, tpg] : st.targets) {
    for (auto it = tpg.luns.begin(); it != tpg.luns.end();) {
      if (it->second != name) {
        ++it;
        continue;
      }
      // The mapped LUNs go before the TPG LUN is erased, because the comparison still reads its
      // number through the iterator.
      for (auto& [a, acl] : tpg.acls) std::erase_if(acl.mappedLuns, [&](const auto& m) { return m.second == it->first; });
      it = tpg.luns.erase(it);
    }
  }
}

// The state each phase's steps leave when they succeed.
void afterTargets(TargetState& st, const RebuildPlan& p) {
  // Indexing the map is enough to add an empty target. The name is lower-cased like the other keys
  // used here, so the next plan finds it.
  for (const TargetPlan* t : {&p.plain, &p.chap})
    if (t->target == Need::Create) st.targets[LowerIQN(t->name)];
  if (p.chap.setAuthentication) st.targets[LowerIQN(p.chap.name)].authentication = true;
}

// Must follow the same branches as the volume part of PreviewRebuild: what is told there as failed
// must not appear here as made, or the mappings would be planned on a false state.
void afterVolumes(TargetState& st, const RebuildPlan& p, const std::set<std::string>& missing) {
  for (const auto& vp : p.volumes) {
    if (missing.count(vp.volume.Device)) continue;  // the item fails before anything is made
    // An empty entry will do. The plans made after this phase supply only hosts and mappings, and
    // their volume parts are thrown away.
    if (vp.device == Need::Create) st.devices[vp.dmName] = {};
    // Done for a held device too: its backstore and LUNs go even though the device stays, and the
    // last line of the loop then does not bring the backstore back.
    if (vp.backstore == Need::Replace) dropBackstore(st, vp.dmName);
    const bool stuck = vp.device == Need::Replace && vp.deviceHeld;  // never exported again
    if (vp.device == Need::Replace && !stuck) st.devices[vp.dmName] = {};
    if (vp.backstore != Need::Keep && !stuck) st.backstores[vp.dmName] = MappedPath(vp.dmName);
  }
  for (const auto& l : p.volumeLeftovers) {
    if (l.kind == Leftover::Backstore) dropBackstore(st, l.name);
    // A device still in use stays in the state, as the plan leaves it in place.
    if (l.kind == Leftover::Device && !l.open) st.devices.erase(l.name);
  }
}

void afterHosts(TargetState& st, const RebuildPlan& p) {
  for (const auto& hp : p.hosts) {
    // Indexing creates the ACL when it is absent and leaves an existing one with its mapped LUNs,
    // so one statement serves both Keep and Create.
    AclState& acl = st.targets[LowerIQN(hp.target)].acls[LowerIQN(hp.host.IQN)];
    if (hp.setChap) {
      acl.userid = hp.host.ChapUsername;
      acl.password = hp.host.ChapPassword;
      acl.hasAuth = true;
    }
  }
  for (const auto& l : p.hostLeftovers)
    if (auto t = st.targets.find(l.target); t != st.targets.end()) t->second.acls.erase(l.iqn);
}

// Each phase is planned on the state left by the ones before it, and the result takes each part
// from the plan made at its turn. For example, if a replaced backstore drops LUN 7, the first plan
// would call that LUN right, while the last one says it must be created.
RebuildPlan phases(const TargetState& st, const RebuildRows& rows, const std::set<std::string>& missing) {
  RebuildPlan first = PlanRebuild(st, rows);
  // Nothing later depends on a removal, so the first plan already holds for all phases and the
  // state need not be copied.
  if (OnlyAdds(first)) return first;
  // The steps are played out on a copy; the caller's state stays as it was read.
  TargetState s = st;
  afterTargets(s, first);
  RebuildPlan v = PlanRebuild(s, rows);
  afterVolumes(s, v, missing);
  RebuildPlan h = PlanRebuild(s, rows);
  afterHosts(s, h);
  RebuildPlan m = PlanRebuild(s, rows);
  // The targets come from the first plan, since no phase runs before theirs.
  RebuildPlan out = std::move(first);
  out.volumes = std::move(v.volumes);
  out.volumeLeftovers = std::move(v.volumeLeftovers);
  out.hosts = std::move(h.hosts);
  out.hostLeftovers = std::move(h.hostLeftovers);
  out.mappings = std::move(m.mappings);
  out.mappingLeftovers = std::move(m.mappingLeftovers);
  return out;
}

// Builds the list of changes in the order it is called. The caller sets phase and item beforehand,
// and each added change is stamped with their current values.
class Teller {
 public:
  Teller(RebuildPreview& p, std::string keptKeysDir) : keptKeys(std::move(keptKeysDir)), p_(p) {}
  std::string keptKeys;
  const char* phase = "targets";
  std::string item;

  // The reference points into the vector and is good only until the next add, so callers fill in
  // the remaining fields at once.
  PreviewChange& add(A a, const char* object, std::string line) {
    PreviewChange c;
    c.action = a;
    c.phase = phase;
    c.item = item;
    c.object = object;
    c.line = std::move(line);
    p_.changes.push_back(std::move(c));
    return p_.changes.back();
  }
  void right() { ++p_.right; }

  void leftover(const Leftover& l) {
    // Leftovers have no row. Without this they would carry the item of the last row told before
    // them.
    item.clear();
    switch (l.kind) {
      case Leftover::MappedLun: {
        auto& c = add(A::Remove, "mapped_lun", fmt::format("  将删除多余的 mapped_lun {} (ACL {}, target {})\n",
                                                           l.number, l.iqn, l.target));
        c.target = l.target, c.iqn = l.iqn, c.number = l.number;
        break;
      }
      case Leftover::TpgLun: {
        auto& c = add(A::Remove, "lun", fmt::format("  将删除多余的 LUN {} (target {})\n", l.number, l.target));
        c.target = l.target, c.number = l.number;
        break;
      }
      case Leftover::Acl: {
        auto& c = add(A::Remove, "acl", fmt::format("  将删除多余的 ACL {} (target {})\n", l.iqn, l.target));
        c.target = l.target, c.iqn = l.iqn;
        break;
      }
      case Leftover::Backstore:
        add(A::Remove, "backstore", fmt::format("  将删除多余的 backstore {}\n", l.name)).name = l.name;
        break;
      case Leftover::Device: {
        // A key only this device holds is named, whatever becomes of it.
        const std::string key = l.keyInRows ? "" : fmt::format("    其密钥不在数据库中\n");
        // A pointer, because either branch may add the change while the name and key flag are
        // filled in once for both.
        PreviewChange* c;
        if (l.open)  // the rebuild never pulls a device from under its user
          c = &add(A::Skip, "device", fmt::format("  [跳过] dmsetup 设备 {} 仍被使用，不会删除\n{}", l.name, key));
        else
          c = &add(A::Remove, "device",
                   fmt::format("  将删除多余的 dmsetup 设备: {}\n    其表 (含密钥) 将先保存到 {}\n{}", l.name, keptKeys, key));
        c->name = l.name;
        c->keyMissing = !l.keyInRows;
        break;
      }
    }
  }

 private:
  RebuildPreview& p_;
};

}  // namespace

int RebuildPreview::count(PreviewChange::Action a) const {
  int n = 0;
  for (const auto& c : changes) n += c.action == a ? 1 : 0;
  return n;
}

// A skipped device alone is no drift, because a rebuild would leave it where it is. A failure does
// count, even when nothing else would change.
bool RebuildPreview::drift() const {
  for (const auto& c : changes)
    if (c.action != A::Skip) return true;
  return false;
}

// With no missing disks given, every volume is planned as if its disk were there.
RebuildPlan PlanRebuildPhases(const TargetState& state, const RebuildRows& rows) { return phases(state, rows, {}); }

RebuildPreview PreviewRebuild(const TargetState& state, const RebuildRows& rows,
                              const std::set<std::string>& missingDevices, const std::string& keptKeysDir) {
  // The missing disks go into the planning as well, so that the mappings are planned without the
  // devices and backstores those volumes would have got.
  const RebuildPlan plan = phases(state, rows, missingDevices);
  RebuildPreview out;
  out.volumes = plan.volumes.size();
  out.hosts = plan.hosts.size();
  out.mappings = plan.mappings.size();
  Teller t(out, keptKeysDir);

  if (plan.plain.target == Need::Create)
    t.add(A::Create, "target", fmt::format("    将创建 target: {}\n", plan.plain.name)).name = plan.plain.name;
  else
    t.right();
  if (plan.chap.target == Need::Create)  // made with its authentication
    t.add(A::Create, "target", fmt::format("    将创建 target: {}\n", plan.chap.name)).name = plan.chap.name;
  else if (plan.chap.setAuthentication)
    t.add(A::Set, "authentication", fmt::format("    将设置 target 认证: {}\n", plan.chap.name)).name = plan.chap.name;
  else
    t.right();

  t.phase = "volumes";
  for (const auto& vp : plan.volumes) {
    t.item = vp.volume.VolumeName;
    // Checked before anything else about the volume, so it yields a single failure and adds
    // nothing to the count of right objects.
    if (missingDevices.count(vp.volume.Device)) {
      t.add(A::Fail, "row", fmt::format("  [将失败] {}: 设备 {} 不存在\n", vp.volume.VolumeName, vp.volume.Device)).name =
          vp.volume.Device;
      continue;
    }
    const bool stuck = vp.device == Need::Replace && vp.deviceHeld;
    // Told before the device, because the backstore holds it open; it is also told when the device
    // turns out to be stuck, since the backstore is removed in that case as well.
    if (vp.backstore == Need::Replace)
      t.add(A::Remove, "backstore", fmt::format("    backstore {} 指向 {}，将删除\n", vp.dmName, vp.staleDevice)).name =
          vp.dmName;
    if (vp.device == Need::Replace) {
      const std::string key = vp.keyInRows ? "" : "    其密钥不在数据库中\n";
      if (stuck) {
        auto& c = t.add(A::Fail, "device", fmt::format("  [将失败] {}: dmsetup 设备 {} 与数据库不符 ({})，且仍被使用\n{}",
                                                        vp.volume.VolumeName, vp.dmName, vp.deviceMismatch, key));
        c.name = vp.dmName;
        c.keyMissing = !vp.keyInRows;
        // Leaves out the creation lines for device and backstore, matching afterVolumes, which
        // makes neither for a held device.
        continue;
      }
      auto& c = t.add(A::Remove, "device", fmt::format("    dmsetup 设备 {} 与数据库不符 ({})，其表 (含密钥) 将先保存到 {}，再删除\n{}",
                                                       vp.dmName, vp.deviceMismatch, t.keptKeys, key));
      c.name = vp.dmName;
      c.keyMissing = !vp.keyInRows;
    }
    // A replaced device has its removal told above and its creation here, so it counts as two
    // changes.
    if (vp.device != Need::Keep)
      t.add(A::Create, "device", fmt::format("    将创建 dmsetup 设备: {}\n", vp.dmName)).name = vp.dmName;
    else
      t.right();
    if (vp.backstore != Need::Keep)
      t.add(A::Create, "backstore", fmt::format("    将创建 backstore: {}\n", vp.dmName)).name = vp.dmName;
    else
      t.right();
  }
  for (const auto& l : plan.volumeLeftovers) t.leftover(l);

  t.phase = "hosts";
  for (const auto& hp : plan.hosts) {
    t.item = hp.host.Hostname;
    // PlanRebuild gives an ACL only Keep or Create, so the other branch means it is already there.
    if (hp.acl == Need::Create) {
      auto& c = t.add(A::Create, "acl", fmt::format("    将创建 ACL: {}\n", hp.host.IQN));
      c.target = hp.target, c.iqn = hp.host.IQN;
    } else {
      t.right();
    }
    if (hp.setChap) {
      auto& c = t.add(A::Set, "chap", fmt::format("    将设置 CHAP 认证: {}\n", hp.host.ChapUsername));
      c.target = hp.target, c.iqn = hp.host.IQN, c.name = hp.host.ChapUsername;
    } else if (hp.chapKept) {
      t.right();
    }
  }
  for (const auto& l : plan.hostLeftovers) t.leftover(l);

  t.phase = "mappings";
  std::set<std::string> stuck;  // never exported: their mappings fail
  for (const auto& vp : plan.volumes)
    if (vp.device == Need::Replace && vp.deviceHeld) stuck.insert(vp.volume.VolumeName);
  for (const auto& mp : plan.mappings) {
    const auto& m = mp.mapping;
    t.item = fmt::format("{} -> {}", m.VolumeName, m.Hostname);
    // Comes before the check for missing rows, so a mapping of a volume that is not exported gives
    // that as its reason even if its host is missing too.
    if (stuck.count(m.VolumeName)) {
      const std::string why = fmt::format("加密卷 {} 的 dmsetup 设备与数据库不符，未导出", m.VolumeName);
      t.add(A::Fail, "row", fmt::format("  [将失败] {} -> {}: {}\n", m.VolumeName, m.Hostname, why)).name = why;
      continue;
    }
    if (mp.rowsMissing) {
      bool volume = false;
      // The plan records only that a row is absent, so the volume is looked up again to name the
      // right one. When both are absent, the volume is named.
      for (const auto& v : rows.volumes) volume = volume || v.VolumeName == m.VolumeName;
      const std::string why =
          volume ? fmt::format("主机 {} 不存在", m.Hostname) : fmt::format("加密卷 {} 不存在", m.VolumeName);
      t.add(A::Fail, "row", fmt::format("  [将失败] {} -> {}: {}\n", m.VolumeName, m.Hostname, why)).name = why;
      continue;
    }
    const std::string dm = DMName(mp.lun);
    // Fills in the volume's own LUN number and returns the change, so that a caller dealing with a
    // different number can overwrite it.
    auto lun = [&](A a, std::string line) {
      auto& c = t.add(a, "lun", std::move(line));
      c.target = mp.target, c.number = mp.lun;
      return &c;
    };
    // Other numbers for the same backstore go first. A volume with LUN 7 exported only as LUN 3
    // gives the removal of 3, then the creation of 7.
    for (int64_t k : mp.otherLuns) lun(A::Remove, fmt::format("    将删除 LUN {} (block/{})\n", k, dm))->number = k;
    if (mp.tpgLun == Need::Replace) lun(A::Remove, fmt::format("    将删除 LUN {} ({})\n", mp.lun, mp.staleBackstore));
    if (mp.tpgLun != Need::Keep)
      lun(A::Create, fmt::format("    将创建 LUN {} (block/{})\n", mp.lun, dm));
    else
      t.right();
    auto mapped = [&](A a, std::string line) {
      auto& c = t.add(a, "mapped_lun", std::move(line));
      c.target = mp.target, c.iqn = mp.iqn, c.number = mp.mapped;
    };
    // Replace applies when the mapped LUN points at another TPG LUN. One that points at the right
    // number under a replaced TPG LUN is planned as Create, so only its creation is told.
    if (mp.mappedLun == Need::Replace)
      mapped(A::Remove, fmt::format("    将删除 mapped_lun: {} (指向 LUN {})\n", mp.mapped, mp.staleTpgLun));
    if (mp.mappedLun != Need::Keep)
      mapped(A::Create, fmt::format("    将创建 mapped_lun: {}\n", mp.mapped));
    else
      t.right();
  }
  // Mapped LUNs are told before the TPG LUNs they may point at, whatever order the list is in.
  for (const auto& l : plan.mappingLeftovers)
    if (l.kind == Leftover::MappedLun) t.leftover(l);
  for (const auto& l : plan.mappingLeftovers)
    if (l.kind == Leftover::TpgLun) t.leftover(l);
  return out;
}

// Stops at the first read that fails and returns its error, so a caller never gets a partial set
// of rows that would make existing objects look like leftovers.
Result<RebuildRows> ReadRebuildRows(Manager& mgr, Keys keys) {
  RebuildRows rows;
  auto volumes = mgr.ListVolumes(keys);
  if (!volumes) return Fail(volumes.error());
  auto hosts = mgr.ListHosts();
  if (!hosts) return Fail(hosts.error());
  auto mappings = mgr.ListMappings();
  if (!mappings) return Fail(mappings.error());
  auto cfg = mgr.config();
  if (!cfg) return Fail(cfg.error());
  rows.volumes = std::move(*volumes);
  rows.hosts = std::move(*hosts);
  rows.mappings = std::move(*mappings);
  rows.plainTarget = (*cfg)->ISCSI.TargetName;
  rows.chapTarget = (*cfg)->ISCSI.ChapTargetName;
  // Runs after the volumes are moved in and uses the row's device path as key, the same one
  // PlanRebuild looks up. Rows that share a path share one entry.
  for (const auto& v : rows.volumes) rows.disks[v.Device] = IdentifyDisk(v.Device);
  return rows;
}

Result<RebuildPreview> PreviewRebuild(Manager& mgr) {
  // With the keys: a device is judged by its table, key included.
  auto rows = ReadRebuildRows(mgr, Keys::Read);
  if (!rows) return Fail(rows.error());
  // The tables are needed because the comparison of devices and the search for keys no row has
  // both work from them.
  auto state = ReadTargetState(StateScope::WithTables());
  if (!state) return Fail(state.error());
  // The rebuild fails a volume whose disk is gone; other errors of the
  // look-up do not count, there as here.
  std::set<std::string> missing;
  for (const auto& v : rows->volumes) {
    struct stat sb {};
    // errno is read only after stat has failed. A path that exists but cannot be examined, for
    // instance for lack of permission, is not put among the missing.
    if (::stat(v.Device.c_str(), &sb) != 0 && errno == ENOENT) missing.insert(v.Device);
  }
  return PreviewRebuild(*state, *rows, missing, KeptKeysDir(mgr.DBPath()));
}

}  // namespace vopa::vdisk
