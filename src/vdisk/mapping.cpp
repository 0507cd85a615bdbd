// Mapping lifecycle: a mapping is a row of tbl_mapping, a TPG LUN of the
// volume in the target that holds the host's ACL, and a mapped LUN in that
// ACL. The TPG LUN has the volume's LUN number; the mapped LUN has it too
// where rtslib allows (at most 255) and it is free in the ACL, else the
// lowest free number. The row records the mapped LUN, so the host keeps
// seeing the volume under it across rebuilds.
#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "utils/log.h"
#include "utils/undo.h"
#include "vdisk/devmapper.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::foreignError;
using detail::scriptError;
using detail::CommandUndo;
using detail::undoLine;
using verror::ErrParam;

// The TPG LUN step, decided from `state`: made when missing (its undo
// pushed), taken over when it exports the volume's backstore, refused
// otherwise. The backstore is the volume's, never this step's to delete.
Result<bool> makeLun(const TargetState& state, const std::string& target, int64_t lun, CommandUndo* undo) {
  const Finding found = FindTpgLun(state, target, lun);
  if (found.kind == Finding::Foreign) return Fail(foreignError("创建 LUN 失败", found));
  if (found.kind == Finding::Ours) return false;
  auto created = executeTargetCLI(scripts::createTpgLun(target, DMName(lun), lun));
  if (!created.ok()) return Fail(scriptError("创建 LUN 失败", created));
  if (undo != nullptr) undo->push([target, lun] { return undoLine(scripts::deleteTpgLun(target, lun), "删除 LUN 失败"); });
  return true;
}

// The volume's crypt device, when there is one, must hold its row's table
// (disk, cipher, key): anything else is never given to a host.
Status checkDevice(const EncryptedVolume& v) {
  const std::string dm = DMName(v.LUN);
  struct stat sb {};
  if (::lstat(DeviceNodePath(dm).c_str(), &sb) != 0) return {};  // none: the backstore's own step tells
  auto res = devmapper::Table(dm);
  utils::Secret text(std::move(res.output));
  if (!res.ok())
    return Fail(verror::ErrCommandExec.WrapMsg(fmt::format("读取 dmsetup 设备 {} 的表失败: {}", dm, res.errorText()))
                    .As(verror::Kind::Tool));
  // As the listing of every device prints it: each line after its name.
  utils::Secret named;
  for (std::string_view rest = text.view(); !rest.empty();) {
    const size_t nl = rest.find('\n');
    named += dm;
    named += ": ";
    named += rest.substr(0, nl);
    named += "\n";
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::map<std::string, DmDevice> devices;
  devices[dm];
  ParseDmTables(named, devices);
  if (auto why = DeviceMismatch(devices[dm], v, IdentifyDisk(v.Device)))
    return Fail(foreignError("创建 LUN 失败", {Finding::Foreign, fmt::format("dmsetup 设备 {} 与数据库不符 ({})", dm, *why)}));
  return {};
}

}  // namespace

Result<std::optional<HostVolumeMapping>> Manager::GetMappingByVolume(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  return getMappingByVolume(volumeName);
}

Result<std::vector<HostVolumeMapping>> Manager::ListMappings() { return listMappings(); }

Result<std::vector<HostVolumeMapping>> Manager::GetMappingsByHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WrapMsg("主机名不能为空"));
  return getMappingsByHost(hostname);
}

Result<bool> Manager::CreateLun(const std::string& target, int64_t lun) {
  auto state = detail::readState(StateScope::Lun(lun));
  if (!state) return Fail(state.error());
  return makeLun(*state, target, lun, nullptr);
}

Status Manager::CreateMapping(const std::string& volumeName, const std::string& hostname) {
  if (volumeName.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  if (hostname.empty()) return Fail(ErrParam.WrapMsg("主机名不能为空"));
  auto volume = getVolume(volumeName, Keys::Read);
  if (!volume) return Fail(volume.error());
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  auto existing = getMappingByVolume(volumeName);
  if (!existing) return Fail(existing.error());
  if (*existing)
    return Fail(ErrParam.WrapMsg(fmt::format("加密卷 {} 已被主机 {} 映射", volumeName, (*existing)->Hostname))
                    .As((*existing)->Hostname == hostname ? verror::Kind::Exists : verror::Kind::Conflict));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = HostTarget(**cfg, host->ChapUsername);
  const std::string iqn = host->IQN;
  const int64_t lun = volume->LUN;
  auto taken = mappedLunsOfHost(hostname, volumeName);
  if (!taken) return Fail(taken.error());

  // Both objects are judged before either is made: the host must never be
  // given a LUN that exports anything but its volume.
  auto state = detail::readState(StateScope::Mapping(iqn, lun));
  if (!state) return Fail(state.error());
  if (auto lunFound = FindTpgLun(*state, target, lun); lunFound.kind == Finding::Foreign)
    return Fail(foreignError("创建 LUN 失败", lunFound));
  const auto picked = PickMappedLun(state->acl(target, iqn), lun, *taken);
  if (!picked)
    return Fail(foreignError(
        "创建LUN映射失败",
        {Finding::Foreign, fmt::format("ACL {} 的 mapped_lun 0 至 {} 均已占用", LowerIQN(iqn), kMaxMappedLun)}));
  const int64_t mapped = *picked;
  const Finding mappedFound = FindMappedLun(*state, target, iqn, mapped, lun);
  if (mappedFound.kind == Finding::Foreign) return Fail(foreignError("创建LUN映射失败", mappedFound));
  // What the host would reach through the LUN must be the volume itself:
  // its block backstore over its own crypt device.
  if (auto bs = state->backstores.find(DMName(lun)); bs != state->backstores.end() && bs->second != MappedPath(DMName(lun)))
    return Fail(foreignError("创建 LUN 失败", {Finding::Foreign, fmt::format("backstore {} 指向 {}，不是 {}", DMName(lun),
                                                                              bs->second, MappedPath(DMName(lun)))}));
  if (auto st = checkDevice(*volume); !st) return st;

  // No row maps this volume (checked above), so another initiator's mapped
  // LUN that reaches it is a leftover (an interrupted command's): it goes,
  // in a run of its own and seen gone, before this host is given the LUN.
  const std::vector<std::string> targets{(*cfg)->ISCSI.TargetName, (*cfg)->ISCSI.ChapTargetName};
  if (auto exposed = OtherMappedLuns(*state, targets, target, iqn, lun); !exposed.empty()) {
    std::vector<detail::TargetStep> removals;
    for (const auto& e : exposed)
      removals.push_back({scripts::deleteMappedLun(e.target, e.iqn, e.mappedLun), "删除多余的LUN映射失败", {},
                          [e](const TargetState& st) {
                            const AclState* acl = st.acl(e.target, e.iqn);
                            return acl == nullptr || acl->mappedLuns.count(e.mappedLun) == 0;
                          },
                          {}, {}});
    CommandUndo none(StateScope::Mapping(iqn, lun));  // a removed exposure is never put back
    if (auto st = none.finish(detail::applySteps(**cfg, removals, none)); !st) return st;
    for (const auto& e : exposed) {
      std::string w = fmt::format("已删除多余的LUN映射: target {} 的 ACL {} 的 mapped_lun {} 指向 LUN {}，没有映射记录",
                                  e.target, e.iqn, e.mappedLun, lun);
      utils::ProcessLog().warnf("{}", w);
      warnings_.push_back(std::move(w));
    }
  }

  std::vector<detail::TargetStep> steps;
  if (FindTpgLun(*state, target, lun).kind == Finding::Absent)
    steps.push_back({scripts::createTpgLun(target, DMName(lun), lun), "创建 LUN 失败", {},
                     [target, lun](const TargetState& st) { return FindTpgLun(st, target, lun).kind == Finding::Ours; },
                     [target, lun] { return undoLine(scripts::deleteTpgLun(target, lun), "删除 LUN 失败"); },
                     fmt::format("TPG LUN {} on target {}", lun, target)});
  if (mappedFound.kind == Finding::Absent)
    steps.push_back({scripts::createMappedLun(target, iqn, mapped, lun), "创建LUN映射失败", {},
                     [target, iqn, mapped, lun](const TargetState& st) {
                       return FindMappedLun(st, target, iqn, mapped, lun).kind == Finding::Ours;
                     },
                     [target, iqn, mapped] {
                       return undoLine(scripts::deleteMappedLun(target, iqn, mapped), "删除LUN映射失败");
                     },
                     fmt::format("mapped_lun {} of ACL {} on target {}", mapped, LowerIQN(iqn), target)});
  CommandUndo undo(StateScope::Mapping(iqn, lun));
  return undo.finish([&]() -> Status {
    if (auto st = detail::applySteps(**cfg, steps, undo); !st) return st;
    if (auto st = detail::checkInterrupted(); !st) return st;
    return insertMapping(volumeName, hostname, mapped);
  }());
}

Status Manager::RemoveMapping(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  auto mapping = getMappingByVolume(volumeName);
  if (!mapping) return Fail(mapping.error());
  if (!*mapping)
    return Fail(ErrParam.WrapMsg(fmt::format("加密卷 {} 未被映射", volumeName)).As(verror::Kind::NotFound));
  auto host = getHost((*mapping)->Hostname);
  if (!host) return Fail(host.error());
  auto volume = getVolume(volumeName);
  if (!volume) return Fail(volume.error());
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = HostTarget(**cfg, host->ChapUsername);
  const int64_t lun = volume->LUN;
  const int64_t mapped = (*mapping)->mappedLun(lun);

  // A mapped LUN or TPG LUN already gone was taken by an earlier run of this
  // delete; the retry finishes the job.
  const std::string iqn = host->IQN;
  auto state = detail::readState(StateScope::Mapping(iqn, lun));
  if (!state) return Fail(state.error());
  std::vector<detail::TargetStep> steps;
  if (FindMappedLun(*state, target, iqn, mapped, lun).kind != Finding::Absent)
    steps.push_back({scripts::deleteMappedLun(target, iqn, mapped), "删除LUN映射失败", {},
                     [target, iqn, mapped, lun](const TargetState& st) {
                       return FindMappedLun(st, target, iqn, mapped, lun).kind == Finding::Absent;
                     },
                     {}, {}});
  // Only the volume's own TPG LUN goes; one that exports something else stays.
  if (FindTpgLun(*state, target, lun).kind == Finding::Ours)
    steps.push_back({scripts::deleteTpgLun(target, lun), "删除 LUN 失败", {},
                     [target, lun](const TargetState& st) { return FindTpgLun(st, target, lun).kind == Finding::Absent; },
                     {}, {}});
  // A delete takes nothing back: a retry finishes what a failed run left.
  CommandUndo none(StateScope::Mapping(iqn, lun));
  if (auto st = none.finish(detail::applySteps(**cfg, steps, none)); !st) return st;
  return deleteMapping(volumeName);
}

}  // namespace vopa::vdisk
