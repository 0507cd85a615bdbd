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
using detail::scriptError;
using detail::CommandUndo;
using detail::undoLine;
using verror::ErrParam;

// How a failure names an ACL it could not take back.
std::string aclName(const std::string& target, const std::string& iqn) {
  return fmt::format("ACL {} on target {}", LowerIQN(iqn), target);
}

// Makes the initiator's ACL on `target` (the caller found none): a new ACL
// maps nothing, so it counts as made once one that maps nothing is there.
detail::TargetStep aclStep(const std::string& target, const std::string& iqn) {
  return {scripts::createAcl(target, iqn), "创建iSCSI ACL失败", {},
          [target, iqn](const TargetState& st) { return FindAcl(st, target, iqn).kind == Finding::Ours; },
          [target, iqn] { return undoLine(scripts::deleteAcl(target, iqn), "删除iSCSI ACL失败"); },
          aclName(target, iqn)};
}

// How to put a taken-over ACL's credentials back as they were found: its
// old values, or, when it had none, the ACL made again without any (it
// mapped nothing, so nothing else goes with it). The credentials this run
// set still on it afterwards are its leftover.
void pushCredentialsBack(const AclState& found, const std::string& target, const std::string& iqn,
                         const std::string& chapUser, const utils::Secret& chapPassword, CommandUndo& undo) {
  const std::string user = found.userid.value_or("");
  const utils::Secret password = found.password.value_or(utils::Secret());
  detail::Made made{fmt::format("CHAP {} of {}", chapUser, aclName(target, iqn)),
                    [target, iqn, chapUser, chapPassword](const TargetState& st) {
                      const AclState* acl = st.acl(target, iqn);
                      return acl != nullptr && acl->userid == chapUser && acl->password == chapPassword;
                    }};
  if (!user.empty()) {
    // Found with these very credentials: nothing to put back.
    if (user == chapUser && password == chapPassword) made.there = nullptr;
    undo.push(
        [target, iqn, user, password] {
          return undoLine(scripts::setChap(target, iqn, user, password), "设置CHAP认证失败", {password});
        },
        std::move(made));
    return;
  }
  undo.push(
      [target, iqn]() -> Status {
        auto deleted = undoLine(scripts::deleteAcl(target, iqn), "删除iSCSI ACL失败");
        auto created = undoLine(scripts::createAcl(target, iqn), "创建iSCSI ACL失败");
        return deleted ? created : deleted;
      },
      std::move(made));
}

}  // namespace

Status Manager::CreateHost(const std::string& hostname, const std::string& iqn, const std::string& chapUser,
                                const std::string& chapPassword) {
  if (hostname.empty()) return Fail(ErrParam.WrapMsg("主机名不能为空"));
  if (iqn.empty()) return Fail(ErrParam.WrapMsg("IQN号不能为空"));
  auto existing = getHostByIQN(iqn);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    // The same host again only with the same CHAP user, or without CHAP on
    // both: other credentials asked of it are a conflict, not "done".
    const Host& h = **existing;
    const bool sameHost = h.Hostname == hostname;
    const bool sameChap = h.ChapUsername == chapUser;
    std::string text = fmt::format("IQN {} 已被主机 {} 使用", iqn, h.Hostname);
    if (sameHost && !sameChap) text += "，CHAP认证设置不同";
    return Fail(ErrParam.WrapMsg(std::move(text))
                    .As(sameHost && sameChap ? verror::Kind::Exists : verror::Kind::Conflict));
  }
  if (!chapUser.empty() && chapPassword.empty())
    return Fail(ErrParam.WrapMsg("如果提供了CHAP认证账号，则必须提供CHAP认证密码"));
  if (!chapPassword.empty() && chapUser.empty())
    return Fail(ErrParam.WrapMsg("如果提供了CHAP认证密码，则必须提供CHAP认证账号"));
  // A taken name is refused before the target is touched; the text is the
  // one the insert gives for it. Its IQN differs (the same one was found
  // above), so another host holds the name.
  auto byName = findHost(hostname);
  if (!byName) return Fail(byName.error());
  if (*byName)
    return Fail(detail::dbError("插入主机记录失败: ", Error::Plain(fmt::format("主机 {} 已存在", hostname)))
                    .As(verror::Kind::Conflict));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = HostTarget(**cfg, chapUser);

  auto state = detail::readState(StateScope::Initiator(iqn));
  if (!state) return Fail(state.error());
  const Finding aclFound = FindAcl(*state, target, iqn);
  if (aclFound.kind == Finding::Foreign) return Fail(foreignError("创建iSCSI ACL失败", aclFound));

  CommandUndo undo(StateScope::Initiator(iqn));
  std::vector<detail::TargetStep> steps;
  if (aclFound.kind == Finding::Absent) steps.push_back(aclStep(target, iqn));
  if (!chapUser.empty() && !chapPassword.empty()) {
    if (aclFound.kind == Finding::Ours)
      pushCredentialsBack(*state->acl(target, iqn), target, iqn, chapUser, utils::Secret(chapPassword), undo);
    // The password travels only on targetcli's stdin; anything shown of a
    // failed run has it masked.
    steps.push_back({scripts::setChap(target, iqn, chapUser, chapPassword), "设置CHAP认证失败", {chapPassword},
                     [target, iqn, chapUser, password = utils::Secret(chapPassword)](const TargetState& st) {
                       const AclState* acl = st.acl(target, iqn);
                       return acl != nullptr && acl->userid == chapUser && acl->password == password;
                     },
                     {}, {}});
  }
  return undo.finish([&]() -> Status {
    if (auto st = detail::applySteps(**cfg, steps, undo); !st) return st;
    if (auto st = detail::checkInterrupted(); !st) return st;
    return insertHost(hostname, iqn, chapUser, chapPassword);
  }());
}

Status Manager::DeleteChap(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WrapMsg("主机名不能为空"));
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  if (host->ChapUsername.empty() && host->ChapPassword.empty())
    return Fail(ErrParam.WrapMsg("主机未配置CHAP认证，无需删除").As(verror::Kind::NotFound));
  auto mappings = getMappingsByHost(hostname);
  if (!mappings) return Fail(mappings.error());
  if (!mappings->empty()) return Fail(ErrParam.WrapMsg("更新主机前需要先删除映射关系").As(verror::Kind::InUse));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string plain = (*cfg)->ISCSI.TargetName;
  const std::string chap = (*cfg)->ISCSI.ChapTargetName;
  if (plain.empty() || chap.empty()) return Fail(ErrParam.WrapMsg("targetName 或 chapTargetName 不能为空"));

  const std::string iqn = host->IQN;
  auto state = detail::readState(StateScope::Initiator(iqn));
  if (!state) return Fail(state.error());
  const Finding plainFound = FindAcl(*state, plain, iqn);
  if (plainFound.kind == Finding::Foreign) return Fail(foreignError("创建iSCSI ACL失败", plainFound));
  // The plain ACL exists before the CHAP one goes, so the initiator is never
  // without an ACL in between.
  std::vector<detail::TargetStep> steps;
  if (plainFound.kind == Finding::Absent) steps.push_back(aclStep(plain, iqn));
  // Gone already: an earlier run of this command got that far.
  if (state->acl(chap, iqn) != nullptr)
    steps.push_back({scripts::deleteAcl(chap, iqn), "从chapTargetName删除iSCSI ACL失败", {},
                     [chap, iqn](const TargetState& st) { return st.acl(chap, iqn) == nullptr; },
                     [chap, iqn, user = host->ChapUsername, password = host->ChapPassword]() -> Status {
                       if (auto st = undoLine(scripts::createAcl(chap, iqn), "创建iSCSI ACL失败"); !st) return st;
                       if (user.empty() || password.empty()) return {};
                       return undoLine(scripts::setChap(chap, iqn, user, password), "设置CHAP认证失败", {password});
                     },
                     aclName(chap, iqn), true});
  CommandUndo undo(StateScope::Initiator(iqn));
  return undo.finish([&]() -> Status {
    if (auto st = detail::applySteps(**cfg, steps, undo); !st) return st;
    return clearChap(hostname);
  }());
}

Status Manager::RemoveHost(const std::string& hostname) {
  if (hostname.empty()) return Fail(ErrParam.WrapMsg("主机名不能为空"));
  auto host = getHost(hostname);
  if (!host) return Fail(host.error());
  auto mappings = getMappingsByHost(hostname);
  if (!mappings) return Fail(mappings.error());
  if (!mappings->empty()) return Fail(ErrParam.WrapMsg("删除主机前需要先删除映射关系").As(verror::Kind::InUse));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string target = HostTarget(**cfg, host->ChapUsername);
  auto state = detail::readState(StateScope::Initiator(host->IQN));
  if (!state) return Fail(state.error());
  // An ACL already gone was taken by an earlier run of this delete.
  std::vector<detail::TargetStep> steps;
  if (state->acl(target, host->IQN) != nullptr)
    steps.push_back({scripts::deleteAcl(target, host->IQN), "删除iSCSI ACL失败", {},
                     [target, iqn = host->IQN](const TargetState& st) { return st.acl(target, iqn) == nullptr; },
                     {}, {}});
  CommandUndo none(StateScope::Initiator(host->IQN));  // a delete takes nothing back
  if (auto st = none.finish(detail::applySteps(**cfg, steps, none)); !st) return st;
  return deleteHost(hostname);
}

}  // namespace vopa::vdisk
