// Mapping lifecycle: a mapping is a row of tbl_mapping, a TPG LUN of the
// volume in the target that holds the host's ACL, and a mapped LUN in that
// ACL. The volume's LUN number is used for all three, so the host sees the
// volume under the number the appliance records.
#include <fmt/format.h>

#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::loadConfig;
using detail::scriptError;
using detail::targetFor;
using detail::undoStep;
using verror::ErrCommandExec;
using verror::ErrParam;

}  // namespace

Result<std::optional<HostVolumeMapping>> vdiskManager::GetMappingByVolume(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  return getMappingByVolume(volumeName);
}

Result<std::vector<HostVolumeMapping>> vdiskManager::GetMappingsByHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  return getMappingsByHost(hostname);
}

Result<bool> vdiskManager::CreateLun(const std::string& target, int64_t lun) {
  auto created = executeTargetCLI(scripts::createTpgLun(target, DMName(lun), lun));
  if (created.ok()) return true;
  // An interrupted earlier run may have left this very LUN: use it. The
  // backstore is the volume's, not ours to delete, whatever went wrong.
  if (isAlreadyExistsError(created.output, created)) return false;
  return Fail(scriptError("创建 LUN 失败", created));
}

Status vdiskManager::DeleteLun(const std::string& target, int64_t lun) {
  auto res = executeTargetCLI(scripts::deleteTpgLun(target, lun));
  if (!res.ok() && !isMissingObjectError(res)) return Fail(scriptError("删除 LUN 失败", res));
  return {};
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
    return Fail(ErrParam.WarpMsg(fmt::format("加密卷 {} 已被主机 {} 映射", volumeName, (*existing)->Hostname)));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);
  const int64_t lun = volume->LUN;

  auto lunMade = CreateLun(target, lun);
  if (!lunMade) return Fail(lunMade.error());
  // Only what this run made is taken away again.
  auto undoLun = [&] {
    if (*lunMade) undoStep([&] { return executeTargetCLI(scripts::deleteTpgLun(target, lun)); });
  };
  auto mapped = executeTargetCLI(scripts::createMappedLun(target, host->IQN, lun));
  bool mappedMade = mapped.ok();
  if (!mappedMade && !isAlreadyExistsError(mapped.output, mapped)) {
    undoLun();
    return Fail(scriptError("创建LUN映射失败", mapped));
  }
  auto st = detail::checkInterrupted();
  if (st) st = insertMapping(volumeName, hostname);
  if (!st) {
    if (mappedMade) undoStep([&] { return executeTargetCLI(scripts::deleteMappedLun(target, host->IQN, lun)); });
    undoLun();
    return st;
  }
  return {};
}

Status vdiskManager::RemoveMapping(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  auto mapping = getMappingByVolume(volumeName);
  if (!mapping) return Fail(mapping.error());
  if (!*mapping) return Fail(ErrParam.WarpMsg(fmt::format("加密卷 {} 未被映射", volumeName)));
  auto host = getHost((*mapping)->Hostname);
  if (!host) return Fail(host.error());
  auto volume = getVolume(volumeName);
  if (!volume) return Fail(volume.error());
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);
  const int64_t lun = volume->LUN;

  // A mapped LUN or TPG LUN already gone was taken by an interrupted earlier
  // run of this command; the retry finishes the job.
  auto unmapped = executeTargetCLI(scripts::deleteMappedLun(target, host->IQN, lun));
  if (!unmapped.ok() && !isMissingObjectError(unmapped)) return Fail(scriptError("删除LUN映射失败", unmapped));
  if (auto st = DeleteLun(target, lun); !st) return st;
  return deleteMapping(volumeName);
}

}  // namespace vopa::vdisk
