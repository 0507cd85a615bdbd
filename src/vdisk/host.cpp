// Host lifecycle: a host is a row of tbl_host plus an ACL named by its IQN in
// the plain or the CHAP target. Every operation keeps the two in step and
// undoes its own target work when a later step fails.
#include <fmt/format.h>

#include "utils/undo.h"
#include "vdisk/internal.h"
#include "vdisk/state.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::foreignError;
using detail::loadConfig;
using detail::scriptError;
using detail::targetFor;
using utils::UndoJournal;
using verror::ErrParam;

// Makes the initiator's ACL on `target`, decided from the state read before:
// a missing one is made (its undo pushed), a row-less one that maps nothing
// is taken over as it is (the caller checked the rows), one that maps LUNs
// is refused before any change. True when the ACL was taken over.
Result<bool> makeOrTakeOverAcl(const TargetState& state, const std::string& target, const std::string& iqn,
                               UndoJournal& undo) {
  const Finding found = FindAcl(state, target, iqn);
  if (found.kind == Finding::Foreign) return Fail(foreignError("创建iSCSI ACL失败", found));
  if (found.kind == Finding::Ours) return true;
  auto created = executeTargetCLI(scripts::createAcl(target, iqn));
  if (!created.ok()) return Fail(scriptError("创建iSCSI ACL失败", created));
  undo.push([target, iqn] { (void)executeTargetCLI(scripts::deleteAcl(target, iqn)); });
  return false;
}

// How to put a taken-over ACL's credentials back as they were found: its
// old values, or, when it had none, the ACL made again without any (it
// mapped nothing, so nothing else goes with it).
void pushCredentialsBack(const AclState& found, const std::string& target, const std::string& iqn,
                         UndoJournal& undo) {
  const std::string user = found.userid.value_or("");
  const std::string password = found.password.value_or("");
  if (!user.empty()) {
    undo.push([target, iqn, user, password] {
      (void)executeTargetCLI(scripts::setChap(target, iqn, user, password), utils::Duration::zero(), {password});
    });
    return;
  }
  undo.push([target, iqn] {
    (void)executeTargetCLI(scripts::deleteAcl(target, iqn));
    (void)executeTargetCLI(scripts::createAcl(target, iqn));
  });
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
  // A taken name is refused before the target is touched; the text is the
  // one the insert gives for it.
  auto byName = findHost(hostname);
  if (!byName) return Fail(byName.error());
  if (*byName) return Fail(detail::dbError("插入主机记录失败: ", Error::Plain(fmt::format("主机 {} 已存在", hostname))));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string target = targetFor(**cfg, chapUser);

  auto state = detail::readState(/*devices=*/false);
  if (!state) return Fail(state.error());
  UndoJournal undo;
  auto takenOver = makeOrTakeOverAcl(*state, target, iqn, undo);
  if (!takenOver) return Fail(takenOver.error());

  if (!chapUser.empty() && !chapPassword.empty()) {
    if (*takenOver) pushCredentialsBack(*state->acl(target, iqn), target, iqn, undo);
    // The password travels only on targetcli's stdin; anything shown of a
    // failed run has it masked.
    auto chap = executeTargetCLI(scripts::setChap(target, iqn, chapUser, chapPassword), utils::Duration::zero(),
                                 {chapPassword});
    if (!chap.ok()) return Fail(scriptError("设置CHAP认证失败", chap));
  }
  if (auto st = detail::checkInterrupted(); !st) return st;
  if (auto st = insertHost(hostname, iqn, chapUser, chapPassword); !st) return st;
  undo.commit();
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

  auto state = detail::readState(/*devices=*/false);
  if (!state) return Fail(state.error());
  UndoJournal undo;
  // The plain ACL exists before the CHAP one goes, so the initiator is never
  // without an ACL in between.
  auto takenOver = makeOrTakeOverAcl(*state, plain, host->IQN, undo);
  if (!takenOver) return Fail(takenOver.error());
  // Gone already: an earlier run of this command got that far.
  if (state->acl(chap, host->IQN) != nullptr) {
    auto removed = executeTargetCLI(scripts::deleteAcl(chap, host->IQN));
    if (!removed.ok()) return Fail(scriptError("从chapTargetName删除iSCSI ACL失败", removed));
    undo.push([chap, iqn = host->IQN, user = host->ChapUsername, password = host->ChapPassword] {
      (void)executeTargetCLI(scripts::createAcl(chap, iqn));
      if (!user.empty() && !password.empty())
        (void)executeTargetCLI(scripts::setChap(chap, iqn, user, password), utils::Duration::zero(), {password});
    });
  }
  if (auto st = updateHost(hostname); !st) return st;
  undo.commit();
  return {};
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
  auto state = detail::readState(/*devices=*/false);
  if (!state) return Fail(state.error());
  // An ACL already gone was taken by an earlier run of this delete.
  if (state->acl(target, host->IQN) != nullptr) {
    auto removed = executeTargetCLI(scripts::deleteAcl(target, host->IQN));
    if (!removed.ok()) return Fail(scriptError("删除iSCSI ACL失败", removed));
  }
  return deleteHost(hostname);
}

}  // namespace vopa::vdisk
