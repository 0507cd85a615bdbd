// The rebuild: re-creates targets, device-mapper devices, backstores, ACLs,
// LUNs and mapped LUNs from the database alone. Objects found in place are
// kept, so it can run on a healthy or a half-lost configuration alike.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/exec.h"
#include "vconfig/config.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

// Every progress line leaves at once, whatever buffering `out` has: an
// operator watching through a pipe sees each step as it happens.
template <class... A>
void line(std::FILE* out, fmt::format_string<A...> f, A&&... a) {
  if (out == nullptr) return;
  fmt::print(out, f, std::forward<A>(a)...);
  std::fflush(out);
}

using detail::loadConfig;
using detail::scriptError;
using detail::targetFor;

// Script 5: a target that exists already is fine.
Status ensureTarget(const std::string& target, std::FILE* out) {
  auto res = executeTargetCLI(scripts::createTarget(target));
  if (res.ok()) return {};
  if (isAlreadyExistsError(res.output, res)) {
    line(out, "    target {} 已存在，跳过创建\n", target);
    return {};
  }
  return Fail(scriptError("创建 target 失败", res));
}

}  // namespace

Result<RebuildResult> vdiskManager::Rebuild(std::FILE* out) {
  RebuildResult r;
  auto volumes = listVolumes();
  if (!volumes) return Fail(volumes.error());
  auto hosts = listHosts();
  if (!hosts) return Fail(hosts.error());
  auto mappings = listMappings();
  if (!mappings) return Fail(mappings.error());

  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  // Copies: item steps re-load the configuration, which refills the record.
  const std::string plainTarget = (*cfg)->ISCSI.TargetName;
  const std::string chapTarget = (*cfg)->ISCSI.ChapTargetName;

  if (auto st = ensureTarget(plainTarget, out); !st) return Fail(st.error());
  line(out, "    已创建 target: {}\n", plainTarget);
  if (auto st = ensureTarget(chapTarget, out); !st) return Fail(st.error());
  auto auth = executeTargetCLI(scripts::enableAuthentication(chapTarget));
  if (!auth.ok()) return Fail(scriptError("设置 target 认证失败", auth));
  line(out, "    已创建 target: {}\n", chapTarget);

  line(out, "开始重建加密卷，共 {} 个...\n", volumes->size());
  for (const auto& v : *volumes) {
    if (auto st = rebuildVolume(v, out); !st) {
      ++r.VolumesFailed;
      const std::string text = st.error().text();
      r.Errors.push_back(fmt::format("重建加密卷 {} 失败: {}", v.VolumeName, text));
      line(out, "  [失败] {}: {}\n", v.VolumeName, text);
    } else {
      ++r.VolumesSuccess;
      line(out, "  [成功] {} (LUN={})\n", v.VolumeName, v.LUN);
    }
  }

  line(out, "\n开始重建主机，共 {} 个...\n", hosts->size());
  for (const auto& h : *hosts) {
    if (auto st = rebuildHost(h, out); !st) {
      ++r.HostsFailed;
      const std::string text = st.error().text();
      r.Errors.push_back(fmt::format("重建主机 {} 失败: {}", h.Hostname, text));
      line(out, "  [失败] {}: {}\n", h.Hostname, text);
    } else {
      ++r.HostsSuccess;
      line(out, "  [成功] {} (IQN={})\n", h.Hostname, h.IQN);
    }
  }

  line(out, "\n开始重建映射，共 {} 个...\n", mappings->size());
  for (const auto& m : *mappings) {
    if (auto st = rebuildMapping(m, out); !st) {
      ++r.MappingsFailed;
      const std::string text = st.error().text();
      r.Errors.push_back(fmt::format("重建映射 {} -> {} 失败: {}", m.VolumeName, m.Hostname, text));
      line(out, "  [失败] {} -> {}: {}\n", m.VolumeName, m.Hostname, text);
    } else {
      ++r.MappingsSuccess;
      line(out, "  [成功] {} -> {}\n", m.VolumeName, m.Hostname);
    }
  }
  return r;
}

Status vdiskManager::rebuildVolume(const EncryptedVolume& v, std::FILE* out) {
  struct stat sb {};
  if (::stat(v.Device.c_str(), &sb) != 0 && errno == ENOENT)
    return Fail(verror::ErrParam.WarpMsg(fmt::format("设备 {} 不存在", v.Device)));

  const std::string dmName = DMName(v.LUN);
  const std::string mapped = MappedPath(dmName);
  if (::stat(mapped.c_str(), &sb) != 0) {
    // Re-created at the device's size now, not the size recorded at creation.
    auto sectors = getDeviceSize(v.Device);
    if (!sectors) return Fail(verror::ErrCommandExec.Warp(sectors.error()));
    // The table holds the key: it goes on standard input, never in argv.
    const std::vector<std::string> secrets{v.Key};
    auto res = utils::ExecuteCmd("dmsetup", {"create", dmName}, utils::Duration::zero(),
                                 TableLine(*sectors, v.Algorithm, v.Key, v.Device) + "\n", secrets);
    if (!res.ok()) return Fail(scriptError("创建 dmsetup 设备失败", res, secrets));
    line(out, "    已创建 dmsetup 设备: {}\n", dmName);
  } else {
    line(out, "    dmsetup 设备 {} 已存在，跳过创建\n", dmName);
  }

  auto res = executeTargetCLI(scripts::createBackstore(dmName));
  if (res.ok()) {
    line(out, "    已创建 backstore: {}\n", dmName);
  } else if (isAlreadyExistsError(res.output, res)) {
    line(out, "    backstore {} 已存在，跳过创建\n", dmName);
  } else {
    return Fail(scriptError("创建 backstore 失败", res));
  }
  return {};
}

Status vdiskManager::rebuildHost(const Host& h, std::FILE* out) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, h.ChapUsername);

  auto acl = executeTargetCLI(scripts::createAcl(target, h.IQN));
  if (acl.ok()) {
    line(out, "    已创建 ACL: {}\n", h.IQN);
  } else if (isAlreadyExistsError(acl.output, acl)) {
    line(out, "    ACL {} 已存在，跳过创建\n", h.IQN);
  } else {
    return Fail(scriptError("创建 ACL 失败", acl));
  }

  if (!h.ChapUsername.empty() && !h.ChapPassword.empty()) {
    const std::vector<std::string> secrets{h.ChapPassword};
    auto chap = executeTargetCLI(scripts::setChap(target, h.IQN, h.ChapUsername, h.ChapPassword),
                                 utils::Duration::zero(), secrets);
    if (!chap.ok()) return Fail(scriptError("设置 CHAP 认证失败", chap, secrets));
    line(out, "    已设置 CHAP 认证: {}\n", h.ChapUsername);
  }

  // The mappings phase re-creates the mapped LUNs the database holds.
  if (auto st = cleanupHostAutoMappings(target, h.IQN); !st) {
    executeTargetCLI(scripts::deleteAcl(target, h.IQN));
    return Fail(st.error());
  }
  return {};
}

Status vdiskManager::rebuildMapping(const HostVolumeMapping& m, std::FILE* out) {
  auto vol = getVolume(m.VolumeName);
  if (!vol) return Fail(vol.error());
  auto host = getHost(m.Hostname);
  if (!host) return Fail(host.error());
  auto cfg = vconfig::Load();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);

  if (auto lun = createLunForRebuild(target, vol->LUN, out); !lun) return Fail(lun.error());

  auto res = executeTargetCLI(scripts::createMappedLun(target, host->IQN, vol->LUN));
  if (res.ok()) {
    line(out, "    已创建 mapped_lun: {}\n", vol->LUN);
  } else if (isAlreadyExistsError(res.output, res)) {
    line(out, "    映射 mapped_lun={} 已存在，跳过创建\n", vol->LUN);
  } else {
    return Fail(scriptError("创建 mapped_lun 失败", res));
  }
  return {};
}

// CreateLun's steps, except that a TPG LUN found in place is kept (false
// comes back): deleting the backstore there would take every LUN and mapped
// LUN on it along, and cut the hosts of a healthy appliance off their volumes.
Result<bool> vdiskManager::createLunForRebuild(const std::string& target, int64_t lun, std::FILE* out) {
  const std::string dmName = DMName(lun);
  auto res = executeTargetCLI(scripts::createTpgLun(target, dmName, lun));
  if (!res.ok()) {
    if (isAlreadyExistsError(res.output, res)) {
      line(out, "    LUN {} 已存在，跳过创建\n", lun);
      return false;
    }
    executeTargetCLI(scripts::deleteBackstore(dmName));
    return Fail(scriptError("创建 LUN 失败", res));
  }
  if (auto st = cleanupAutoHostMappingsForLUN(target, lun); !st) {
    executeTargetCLI(scripts::deleteTpgLun(target, lun));
    return Fail(st.error());
  }
  return true;
}

}  // namespace vopa::vdisk
