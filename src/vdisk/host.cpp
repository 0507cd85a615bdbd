// Host lifecycle: a host is a row of tbl_host plus an ACL named by its IQN in
// the plain or the CHAP target. Every operation keeps the two in step and
// undoes its own target work when a later step fails.
#include <fmt/format.h>

#include "vdisk/internal.h"
#include "vdisk/state.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::loadConfig;
using detail::scriptError;
using detail::targetFor;
using detail::undoStep;
using verror::ErrParam;

// Creates the initiator's ACL; true when this run made it. One that is
// already there belongs to no row (the caller checked the IQN under the
// appliance lock): an interrupted earlier run left it, and it is used as it
// is, unless it exports something, which no row explains.
Result<bool> createOrAdoptAcl(const std::string& target, const std::string& iqn) {
  auto created = executeTargetCLI(scripts::createAcl(target, iqn));
  if (created.ok()) return true;
  if (isAlreadyExistsError(created.output, created)) {
    auto state = ReadTargetState(/*devices=*/false);
    const AclState* acl = state ? state->acl(target, iqn) : nullptr;
    if (acl != nullptr && acl->mappedLuns.empty()) return false;
  }
  return Fail(scriptError("创建iSCSI ACL失败", created));
}

}  // namespace

Status vdiskManager::CreateHost(const std::string& hostname, const std::string& iqn, const std::string& chapUser,
                                const std::string& chapPassword) {
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  if (iqn.empty()) return Fail(ErrParam.WarpMsg("IQN号不能为空"));
  auto existing = getHostByIQN(iqn);
  if (!existing) return Fail(existing.error());
  if (*existing) return Fail(ErrParam.WarpMsg(fmt::format("IQN {} 已被主机 {} 使用", iqn, (*existing)->Hostname)));
  if (!chapUser.empty() && chapPassword.empty())
    return Fail(ErrParam.WarpMsg("如果提供了CHAP认证账号，则必须提供CHAP认证密码"));
  if (!chapPassword.empty() && chapUser.empty())
    return Fail(ErrParam.WarpMsg("如果提供了CHAP认证密码，则必须提供CHAP认证账号"));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, chapUser);

  auto aclMade = createOrAdoptAcl(target, iqn);
  if (!aclMade) return Fail(aclMade.error());
  // Only an ACL this run made is taken away again.
  auto undoAcl = [&] {
    if (*aclMade) undoStep([&] { return executeTargetCLI(scripts::deleteAcl(target, iqn)); });
  };

  if (!chapUser.empty() && !chapPassword.empty()) {
    // The password travels only on targetcli's stdin; anything shown of a
    // failed run has it masked.
    auto chap = executeTargetCLI(scripts::setChap(target, iqn, chapUser, chapPassword), utils::Duration::zero(),
                                 {chapPassword});
    if (!chap.ok()) {
      undoAcl();
      return Fail(scriptError("设置CHAP认证失败", chap));
    }
  }
  if (auto st = detail::checkInterrupted(); !st) {
    undoAcl();
    return st;
  }
  if (auto st = insertHost(hostname, iqn, chapUser, chapPassword); !st) {
    undoAcl();
    return st;
  }
  return {};
}

Status vdiskManager::UpdateHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  if (host->ChapUsername.empty() && host->ChapPassword.empty())
    return Fail(ErrParam.WarpMsg("主机未配置CHAP认证，无需删除"));
  auto mappings = getMappingsByHost(hostname);
  if (!mappings) return Fail(mappings.error());
  if (!mappings->empty()) return Fail(ErrParam.WarpMsg("更新主机前需要先删除映射关系"));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string plain = (*cfg)->ISCSI.TargetName;
  const std::string chap = (*cfg)->ISCSI.ChapTargetName;
  if (plain.empty() || chap.empty()) return Fail(ErrParam.WarpMsg("targetName 或 chapTargetName 不能为空"));

  // The plain ACL exists before the CHAP one goes, so the initiator is never
  // without an ACL in between.
  auto plainMade = createOrAdoptAcl(plain, host->IQN);
  if (!plainMade) return Fail(plainMade.error());
  auto undoPlain = [&] {
    if (*plainMade) undoStep([&] { return executeTargetCLI(scripts::deleteAcl(plain, host->IQN)); });
  };
  auto removed = executeTargetCLI(scripts::deleteAcl(chap, host->IQN));
  // Gone already: an interrupted earlier run got that far.
  if (!removed.ok() && !isMissingObjectError(removed)) {
    undoPlain();
    return Fail(scriptError("从chapTargetName删除iSCSI ACL失败", removed));
  }
  return updateHost(hostname);
}

Status vdiskManager::RemoveHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WarpMsg("主机名不能为空"));
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  auto mappings = getMappingsByHost(hostname);
  if (!mappings) return Fail(mappings.error());
  if (!mappings->empty()) return Fail(ErrParam.WarpMsg("删除主机前需要先删除映射关系"));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, host->ChapUsername);
  auto removed = executeTargetCLI(scripts::deleteAcl(target, host->IQN));
  if (!removed.ok() && !isMissingObjectError(removed)) return Fail(scriptError("删除iSCSI ACL失败", removed));
  return deleteHost(hostname);
}

}  // namespace vopa::vdisk
