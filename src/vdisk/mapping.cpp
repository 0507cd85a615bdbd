// Mapping lifecycle: a mapping is a row of tbl_mapping, a TPG LUN of the
// volume in the target that holds the host's ACL, and a mapped LUN in that
// ACL. The volume's LUN number is used for all three, so the host sees the
// volume under the number the appliance records.
#include <fmt/format.h>

#include "utils/undo.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::foreignError;
using detail::scriptError;
using detail::targetFor;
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

// Takes away the TPG LUN when it is the volume's; one that is gone, or that
// exports something else, is left as it is.
Status removeLun(const TargetState& state, const std::string& target, int64_t lun) {
  if (FindTpgLun(state, target, lun).kind != Finding::Ours) return {};
  auto res = executeTargetCLI(scripts::deleteTpgLun(target, lun));
  if (!res.ok()) return Fail(scriptError("删除 LUN 失败", res));
  return {};
}

}  // namespace

Result<std::optional<HostVolumeMapping>> vdiskManager::GetMappingByVolume(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  return getMappingByVolume(volumeName);
}

Result<std::vector<HostVolumeMapping>> vdiskManager::ListMappings() { return listMappings(); }

Result<std::vector<HostVolumeMapping>> vdiskManager::GetMappingsByHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  return getMappingsByHost(hostname);
}

Result<bool> vdiskManager::CreateLun(const std::string& target, int64_t lun) {
  auto state = detail::readState(StateScope::Lun(lun));
  if (!state) return Fail(state.error());
  return makeLun(*state, target, lun, nullptr);
}

Status vdiskManager::DeleteLun(const std::string& target, int64_t lun) {
  auto state = detail::readState(StateScope::Lun(lun));
  if (!state) return Fail(state.error());
  return removeLun(*state, target, lun);
}

Status vdiskManager::CreateMapping(const std::string& volumeName, const std::string& hostname) {
  if (volumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  auto volume = getVolume(volumeName);
  if (!volume) return Fail(volume.error());
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  auto existing = getMappingByVolume(volumeName);
  if (!existing) return Fail(existing.error());
  if (*existing)
    return Fail(ErrParam.WarpMsg(fmt::format("加密卷 {} 已被主机 {} 映射", volumeName, (*existing)->Hostname))
                    .As((*existing)->Hostname == hostname ? verror::Kind::Exists : verror::Kind::Conflict));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);
  const std::string iqn = host->IQN;
  const int64_t lun = volume->LUN;

  // Both objects are judged before either is made: the host must never be
  // given a LUN that exports anything but its volume.
  auto state = detail::readState(StateScope::Mapping(iqn, lun));
  if (!state) return Fail(state.error());
  const Finding mappedFound = FindMappedLun(*state, target, iqn, lun);
  if (auto lunFound = FindTpgLun(*state, target, lun); lunFound.kind == Finding::Foreign)
    return Fail(foreignError("创建 LUN 失败", lunFound));
  if (mappedFound.kind == Finding::Foreign) return Fail(foreignError("创建LUN映射失败", mappedFound));

  std::vector<detail::TargetStep> steps;
  if (FindTpgLun(*state, target, lun).kind == Finding::Absent)
    steps.push_back({scripts::createTpgLun(target, DMName(lun), lun), "创建 LUN 失败", {},
                     [target, lun](const TargetState& st) { return FindTpgLun(st, target, lun).kind == Finding::Ours; },
                     [target, lun] { return undoLine(scripts::deleteTpgLun(target, lun), "删除 LUN 失败"); },
                     fmt::format("TPG LUN {} on target {}", lun, target)});
  if (mappedFound.kind == Finding::Absent)
    steps.push_back(
        {scripts::createMappedLun(target, iqn, lun), "创建LUN映射失败", {},
         [target, iqn, lun](const TargetState& st) { return FindMappedLun(st, target, iqn, lun).kind == Finding::Ours; },
         [target, iqn, lun] { return undoLine(scripts::deleteMappedLun(target, iqn, lun), "删除LUN映射失败"); },
         fmt::format("mapped_lun {} of ACL {} on target {}", lun, LowerIQN(iqn), target)});
  CommandUndo undo(StateScope::Mapping(iqn, lun));
  return undo.finish([&]() -> Status {
    if (auto st = detail::applySteps(**cfg, steps, undo); !st) return st;
    if (auto st = detail::checkInterrupted(); !st) return st;
    return insertMapping(volumeName, hostname);
  }());
}

Status vdiskManager::RemoveMapping(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  auto mapping = getMappingByVolume(volumeName);
  if (!mapping) return Fail(mapping.error());
  if (!*mapping)
    return Fail(ErrParam.WarpMsg(fmt::format("加密卷 {} 未被映射", volumeName)).As(verror::Kind::NotFound));
  auto host = getHost((*mapping)->Hostname);
  if (!host) return Fail(host.error());
  auto volume = getVolume(volumeName);
  if (!volume) return Fail(volume.error());
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);
  const int64_t lun = volume->LUN;

  // A mapped LUN or TPG LUN already gone was taken by an earlier run of this
  // delete; the retry finishes the job.
  const std::string iqn = host->IQN;
  auto state = detail::readState(StateScope::Mapping(iqn, lun));
  if (!state) return Fail(state.error());
  std::vector<detail::TargetStep> steps;
  if (FindMappedLun(*state, target, iqn, lun).kind != Finding::Absent)
    steps.push_back(
        {scripts::deleteMappedLun(target, iqn, lun), "删除LUN映射失败", {},
         [target, iqn, lun](const TargetState& st) { return FindMappedLun(st, target, iqn, lun).kind == Finding::Absent; },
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
