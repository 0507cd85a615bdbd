// Host lifecycle: a host is a row of tbl_host plus an ACL named by its IQN in
// the plain or the CHAP target. Every operation keeps the two in step and
// undoes its own target work when a later step fails.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::loadConfig;
using detail::scriptError;
using detail::targetFor;
using detail::trimSpace;
using detail::undoStep;
using verror::ErrParam;

// Every mapped LUN number named in an ACL listing, each once, in the order
// of its first appearance.
std::vector<int64_t> mappedLunNumbers(const std::string& listing) {
  static const RE2 pattern(R"(mapped_lun\s*=?\s*(\d+))");
  std::vector<int64_t> numbers;
  re2::StringPiece input(listing);
  re2::StringPiece digits;
  while (RE2::FindAndConsume(&input, pattern, &digits)) {
    std::string_view text = trimSpace(std::string_view(digits.data(), digits.size()));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) continue;
    if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
  }
  return numbers;
}

}  // namespace

Status cleanupHostAutoMappings(const std::string& target, const std::string& iqn) {
  if (target.empty() || iqn.empty()) return {};
  auto listing = executeTargetCLI(scripts::listAcl(target, iqn));
  if (!listing.ok()) return Fail(scriptError("获取主机自动映射失败", listing));
  for (int64_t lun : mappedLunNumbers(listing.output)) {
    auto res = executeTargetCLI(scripts::deleteMappedLun(target, iqn, lun));
    if (!res.ok()) return Fail(scriptError("删除主机自动映射失败", res));
  }
  return {};
}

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

  auto created = executeTargetCLI(scripts::createAcl(target, iqn));
  if (!created.ok()) return Fail(scriptError("创建iSCSI ACL失败", created));
  auto undoAcl = [&] { undoStep([&] { return executeTargetCLI(scripts::deleteAcl(target, iqn)); }); };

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
  auto created = executeTargetCLI(scripts::createAcl(plain, host->IQN));
  if (!created.ok()) return Fail(scriptError("创建iSCSI ACL失败", created));
  auto undoPlain = [&] { undoStep([&] { return executeTargetCLI(scripts::deleteAcl(plain, host->IQN)); }); };
  auto removed = executeTargetCLI(scripts::deleteAcl(chap, host->IQN));
  if (!removed.ok()) {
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
  if (!removed.ok()) return Fail(scriptError("删除iSCSI ACL失败", removed));
  return deleteHost(hostname);
}

}  // namespace vopa::vdisk
