// The one channel to the target shell: every script it is ever sent, and the
// lock test that keeps us from starting it while another process works.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

std::string& lockPath() {
  static std::string path = kTargetCLILock;
  return path;
}

constexpr const char* kBackstoreDir = "/backstores/block";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

utils::CmdResult lockFailure(std::string detail) {
  utils::CmdResult r;
  r.status = Fail(verror::ErrCommandExec.WarpMsg(std::move(detail)));
  return r;
}

// Closes the lock file on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace scripts {

std::string LunDir(const std::string& target) { return fmt::format("/iscsi/{}/tpg1/luns", target); }
std::string AclDir(const std::string& target) { return fmt::format("/iscsi/{}/tpg1/acls", target); }
// The target keeps initiator names lower-cased; a path must name the ACL so.
std::string AclPath(const std::string& target, const std::string& iqn) {
  return fmt::format("/iscsi/{}/tpg1/acls/{}", target, lower(iqn));
}

Script createBackstore(const std::string& dmName) {
  return {fmt::format("cd {}", kBackstoreDir), fmt::format("create name={} dev={}", dmName, MappedPath(dmName))};
}
Script deleteBackstore(const std::string& dmName) {
  return {fmt::format("cd {}", kBackstoreDir), fmt::format("delete {}", dmName)};
}
Script createTpgLun(const std::string& target, const std::string& dmName, int64_t lun) {
  // The new LUN goes into no ACL by itself: only the mapped LUN made next
  // for the one host exports it.
  return {fmt::format("cd {}", LunDir(target)),
          fmt::format("create {}/{} lun={} add_mapped_luns=false", kBackstoreDir, dmName, lun)};
}
Script deleteTpgLun(const std::string& target, int64_t lun) {
  return {fmt::format("cd {}", LunDir(target)), fmt::format("delete {}", lun)};
}
Script createTarget(const std::string& target) { return {"cd /iscsi", fmt::format("create {}", target)}; }
Script enableAuthentication(const std::string& chapTarget) {
  return {fmt::format("cd /iscsi/{}/tpg1", chapTarget), "set attribute authentication=1"};
}
Script createAcl(const std::string& target, const std::string& iqn) {
  // A new ACL gets none of the target's LUNs by itself.
  return {fmt::format("cd {}", AclDir(target)), fmt::format("create {} add_mapped_luns=false", lower(iqn))};
}
Script deleteAcl(const std::string& target, const std::string& iqn) {
  return {fmt::format("cd {}", AclDir(target)), fmt::format("delete {}", lower(iqn))};
}
Script setChap(const std::string& target, const std::string& iqn, const std::string& user, const std::string& password) {
  return {fmt::format("cd {}", AclPath(target, iqn)), fmt::format("set auth userid={} password={}", user, password)};
}
Script listAcl(const std::string& target, const std::string& iqn) {
  return {fmt::format("cd {}", AclPath(target, iqn)), "ls"};
}
Script deleteMappedLun(const std::string& target, const std::string& iqn, int64_t lun) {
  return {fmt::format("cd {}", AclPath(target, iqn)), fmt::format("delete mapped_lun={}", lun)};
}
Script createMappedLun(const std::string& target, const std::string& iqn, int64_t lun) {
  return {fmt::format("cd {}", AclPath(target, iqn)),
          fmt::format("create mapped_lun={} tpg_lun_or_backstore={}", lun, lun)};
}

}  // namespace scripts

void SetTargetCLILockPathForTest(const std::string& path) { lockPath() = path; }

utils::CmdResult executeTargetCLI(const Script& script, utils::Duration timeout,
                                  const std::vector<std::string>& secrets) {
  FdCloser lock{::open(lockPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) return lockFailure(fmt::format("打开 targetcli 锁文件失败: {}", std::strerror(errno)));
  // A test only: another process may be working in the target shell; we never
  // wait for it, and we hold nothing while our own script runs.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return lockFailure("targetcli 正在被占用,请稍后重试");
    return lockFailure(fmt::format("检测 targetcli 锁状态失败: {}", std::strerror(errno)));
  }
  ::flock(lock.fd, LOCK_UN);

  utils::CmdResult res = utils::ExecuteCmd("targetcli", {}, timeout, script.text(), secrets);
  // The shell may echo its input; a password must not travel on in the output
  // or the error text the callers quote.
  if (!secrets.empty()) {
    res.output = utils::MaskSecrets(std::move(res.output), secrets);
    if (!res.ok()) {
      std::string masked = utils::MaskSecrets(res.status.error().text(), secrets);
      if (masked != res.status.error().text()) res.status = FailText(std::move(masked));
    }
  }
  return res;
}

bool isAlreadyExistsError(const std::string& output, const utils::CmdResult& res) {
  if (res.ok()) return false;
  static constexpr const char* kMarkers[] = {"already exists", "file exists", "eexist", "exists",
                                             "duplicate",      "已存在",      "重复"};
  const std::string out = lower(output);
  const std::string err = lower(res.errorText());
  for (const char* m : kMarkers)
    if (err.find(m) != std::string::npos || out.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace vopa::vdisk
