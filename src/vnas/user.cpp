// User lifecycle: box, Samba account and row on creation; Samba account
// disabled, sessions dropped, box removed and row deleted on deletion.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "utils/applock.h"
#include "utils/exec.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/undo.h"
#include "vconfig/config.h"
#include "vnas/vnas.h"

namespace vopa::vnas {
namespace {

constexpr auto kSmbAddTimeout = std::chrono::seconds(30);
constexpr auto kSmbDeleteTimeout = std::chrono::seconds(60);

std::string accountName(int64_t suid) { return fmt::format("user{}", suid); }

// A failed run as one line: the run error and, when the tool said anything,
// its words (secrets masked), lines joined by "; ".
std::string runFailure(const utils::CmdResult& res, const utils::Secrets& secrets = {}) {
  std::string out;
  std::string_view rest = res.output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string line = utils::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  const std::string err = utils::MaskSecrets(res.errorText(), secrets);
  if (out.empty()) return err;
  return fmt::format("{}, 输出: {}", err, utils::MaskSecrets(out, secrets));
}

// The id of an account or group looked up by name in the system's
// databases (NSS), or none.
template <class Entry, class Lookup, class Id>
Result<std::optional<int64_t>> lookUpId(const std::string& name, Lookup lookup, Id id, const char* what) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry e{};
    Entry* found = nullptr;
    const int rc = lookup(name.c_str(), &e, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Some sources say "not found" with an error number.
    if (rc == ENOENT || rc == ESRCH || (rc == 0 && found == nullptr)) return std::optional<int64_t>{};
    if (rc != 0) return FailText(fmt::format("查询{} {} 失败: {}", what, name, std::strerror(rc)));
    return std::optional<int64_t>{id(e)};
  }
}

// The three box paths of a SUID, each with everything below it; the link
// itself, never what it points to. Failures are ignored.
void removeBoxDirs(int64_t suid, const std::string& edataPath) {
  BoxInfo box;
  box.Suid = suid;
  box.SetBoxPath(edataPath);
  std::error_code ec;
  std::filesystem::remove_all(box.MountCipherPath, ec);
  std::filesystem::remove_all(box.MountPlainPath, ec);
  std::filesystem::remove_all(box.EdataCipherPath, ec);
}

}  // namespace

Status ensureUnixAccount(int64_t suid) {
  const std::string name = accountName(suid);
  auto uid = lookUpId<passwd>(name, ::getpwnam_r, [](const passwd& p) { return int64_t{p.pw_uid}; }, "系统账户");
  if (!uid) return Fail(uid.error());
  if (*uid) {
    if (**uid != suid) utils::VnasLog().warnf("系统账户 {} 已存在 (uid {}, 不是 {})，沿用该账户", name, **uid, suid);
    return {};
  }
  auto gr = lookUpId<group>(name, ::getgrnam_r, [](const group& g) { return int64_t{g.gr_gid}; }, "系统组");
  if (!gr) return Fail(gr.error());
  const std::string id = std::to_string(suid);
  if (!*gr) {
    auto res = utils::ExecuteCmd("groupadd", {"-r", "-g", id, name});
    if (!res.ok()) return FailText("groupadd: " + runFailure(res));
  }
  // No password: the account is locked; nobody logs in to the shell with it.
  auto res = utils::ExecuteCmd("useradd", {"-r", "-M", "-N", "-u", id, "-g", name, "-s", kNoLoginShell, "-d", "/", name});
  if (!res.ok()) return FailText("useradd: " + runFailure(res));
  utils::VnasLog().infof("已创建系统账户 {} (uid {})", name, suid);
  return {};
}

Result<std::string> hashPassword(const utils::Secret& password) {
  if (sodium_init() < 0) return FailText("libsodium unavailable");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return FailText("argon2id: out of memory");
  return std::string(out);
}

bool verifyPassword(const utils::Secret& digest, const utils::Secret& password) {
  if (sodium_init() < 0) return false;
  const std::string terminated(digest.view());  // a digest, not the password
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

std::string disableCommandLine(int64_t suid) { return fmt::format("{} -d {}", kSmbpasswd, accountName(suid)); }

std::string dropSessionsCommandLine(int64_t suid) {
  // -w: user500 must not select the sessions of user5000.
  return fmt::format(
      "/usr/samba/bin/smbstatus -b | grep ipv4 | grep -w {} | awk '{{ print $4 }}' | "
      "xargs -I {{}} /usr/samba/bin/smbcontrol smbd kill-client-ip {{}}",
      accountName(suid));
}

Result<Warnings> Manager::CreateUser(User user) {
  const utils::Logger& log = utils::VnasLog();
  if (user.Name.empty()) return Fail(verror::ErrParam.WrapMsg("用户名不能为空"));

  // From the name check through the insert no other creation may run: two
  // boxes drawn with the same SUID would share one directory and quota. The
  // appliance lock every state change holds sees to that.
  if (!utils::ApplianceLock::HeldHere(utils::ApplianceLockPath(DBPath())))
    return Fail(verror::ErrUnknown.WrapMsg("创建用户须先持有设备锁"));

  auto existing = getUserByName(user.Name);
  if (!existing) return Fail(existing.error());
  if (*existing) return Fail(verror::ErrParam.WrapMsg(fmt::format("用户 {} 已存在", user.Name)).As(verror::Kind::Exists));

  // Hashed first, so a failure here leaves nothing behind.
  auto digest = hashPassword(user.Password);
  if (!digest) return Fail(verror::ErrUnknown.WrapMsg("生成密码摘要失败: " + digest.error().text()));

  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string edataPath = (*cfg)->NAS.EDataPath;
  auto box = NewSafeBox(user.BQuota);
  if (!box) return Fail(box.error());
  user.SUID = box->Suid;
  user.Sig = box->Sig;
  user.Sek = box->Esek;
  // Until the row is stored, every way out takes the box, its quota and the
  // Samba account away again, newest first. The Unix account stays, as it
  // does on deletion.
  utils::UndoJournal undo;
  undo.push([suid = user.SUID, edataPath] {
    removeBoxDirs(suid, edataPath);
    BoxInfo b;
    b.Suid = suid;
    return b.setUserQuota(edataPath, 0);  // 0: no limit, as before the box
  });

  // Samba adds an account only for an existing Unix account of that name.
  // Neither failure fails the creation: the user is stored and the caller
  // tells the operator what is missing.
  Warnings warnings;
  const std::string account = accountName(user.SUID);
  const utils::Secrets secrets{user.Password};
  if (auto sysAccount = ensureUnixAccount(user.SUID); !sysAccount) {
    log.warnf("创建系统账户失败: {}", sysAccount.error().text());
    warnings.push_back(fmt::format("系统账户 {} 创建失败 ({})，因此未添加 Samba 账户", account, sysAccount.error().text()));
  } else {
    auto add = utils::ExecuteCmd(kSmbpasswd, {"-a", account}, kSmbAddTimeout,
                                 user.Password + "\n" + user.Password.view() + "\n", secrets);
    if (!add.ok()) {
      const std::string why = runFailure(add, secrets);
      log.warnf("添加smb用户失败: {}", why);
      warnings.push_back(fmt::format("Samba 账户 {} 添加失败 ({})", account, why));
    } else {
      // The account holds the typed password: it must not outlive a failed creation.
      undo.push([account]() -> Status {
        auto res = utils::ExecuteCmd(kSmbpasswd, {"-x", account}, kSmbDeleteTimeout);
        if (!res.ok()) return FailText("smbpasswd -x: " + runFailure(res));
        return {};
      });
      auto enable = utils::ExecuteCmd(kSmbpasswd, {"-e", account}, kSmbAddTimeout);
      if (!enable.ok()) {
        const std::string why = runFailure(enable);
        log.warnf("激活smb用户失败: {}", why);
        warnings.push_back(fmt::format("Samba 账户 {} 启用失败 ({})", account, why));
      }
    }
  }

  // Stopped by a signal: the steps after it were refused, so the user is not
  // stored.
  if (auto st = utils::CheckInterrupted(); !st) return Fail(st.error());
  user.Password = std::move(*digest);
  if (auto st = insertUser(user); !st) return Fail(st.error());
  undo.commit();
  return warnings;
}

Result<std::vector<std::string>> Manager::RestoreUser(const User& user) {
  std::vector<std::string> made;
  const std::string account = accountName(user.SUID);
  auto uid = lookUpId<passwd>(account, ::getpwnam_r, [](const passwd& p) { return int64_t{p.pw_uid}; }, "系统账户");
  if (!uid) return Fail(uid.error());
  if (!*uid) {
    if (auto st = ensureUnixAccount(user.SUID); !st) return Fail(st.error());
    made.push_back(fmt::format("系统账户 {}", account));
  }
  if (auto st = utils::CheckInterrupted(); !st) return Fail(st.error());

  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const std::string edataPath = (*cfg)->NAS.EDataPath;
  BoxInfo box;
  box.Suid = user.SUID;
  std::vector<std::string> paths;
  const Status dirs = box.restoreDirs(edataPath, paths);
  for (const auto& p : paths) made.push_back(fmt::format("路径 {}", p));
  if (!dirs) return Fail(verror::ErrUnknown.WrapMsg("恢复保险箱目录失败: " + dirs.error().text()));
  if (auto st = box.setUserQuota(edataPath, user.BQuota); !st)
    return Fail(verror::ErrUnknown.WrapMsg("设置用户配额失败: " + st.error().text()));
  return made;
}

Result<std::vector<User>> Manager::ListUsers() { return listUsers(); }

Result<User> Manager::GetUserByName(const std::string& name) {
  if (name.empty()) return Fail(verror::ErrParam.WrapMsg("用户名不能为空"));
  auto u = getUserByName(name);
  if (!u) return Fail(u.error());
  if (!*u) return Fail(verror::ErrParam.WrapMsg(fmt::format("用户 {} 不存在", name)).As(verror::Kind::NotFound));
  return std::move(**u);
}

Status Manager::DeleteUser(int64_t uid) {
  const utils::Logger& log = utils::VnasLog();
  if (uid == 0) return Fail(verror::ErrParam.WrapMsg("用户ID不能为空"));
  auto user = getUser(uid);
  if (!user) return Fail(user.error());

  auto disable = utils::ExecuteCmd("bash", {"-c", disableCommandLine(user->SUID)}, kSmbDeleteTimeout);
  if (disable.ok()) {
    auto drop = utils::ExecuteCmd("bash", {"-c", dropSessionsCommandLine(user->SUID)}, kSmbDeleteTimeout);
    if (!drop.ok()) log.warnf("强制用户下线失败: {}", drop.errorText());
  }
  utils::UndoJournal undo;
  if (disable.ok())
    undo.push([suid = user->SUID]() -> Status {
      auto res = utils::ExecuteCmd(kSmbpasswd, {"-e", accountName(suid)}, kSmbAddTimeout);
      if (!res.ok()) return FailText("smbpasswd -e: " + runFailure(res));
      return {};
    });
  // Stopped by a signal before anything irreversible: the account comes back.
  if (auto st = utils::CheckInterrupted(); !st) return Fail(st.error());
  undo.commit();

  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  BoxInfo box;
  box.Suid = user->SUID;
  box.SetBoxPath((*cfg)->NAS.EDataPath);
  std::error_code ec;
  std::filesystem::remove_all(box.MountCipherPath, ec);  // the link, not its target
  std::filesystem::remove_all(box.MountPlainPath, ec);
  std::filesystem::remove_all(box.EdataCipherPath, ec);

  return deleteUser(uid);
}

}  // namespace vopa::vnas
