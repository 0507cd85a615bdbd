// XFS user quotas on the data file system.
#include <sys/statfs.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/log.h"
#include "utils/mounts.h"
#include "vnas/vnas.h"

namespace vopa::vnas {

// The mount point is compared as plain text, so a directory below a mount, or the same path with a
// trailing slash, is not found.
Result<std::string> getFilesystemType(const std::string& mountPoint, const std::string& mountsFile) {
  std::optional<std::string> type;  // the earliest line wins
  auto st = utils::ForEachMount(mountsFile, [&](const utils::MountEntry& m) {
    if (m.target == mountPoint) type = m.type;
    return type.has_value();
  });
  if (!st) return Fail(st.error());
  if (!type) return FailText(fmt::format("未找到挂载点 {}", mountPoint));
  return *type;
}

// The quota is in KiB and 0 lifts the limit. A file system other than xfs is a failure, which also
// fails NewSafeBox and RestoreUser.
Status BoxInfo::setUserQuota(const std::string& mountPoint, int64_t quota, const std::string& mountsFile) const {
  const utils::Logger& log = utils::VnasLog();
  auto type = getFilesystemType(mountPoint, mountsFile);
  if (!type) return Fail(verror::ErrUnknown.WrapMsg("获取文件系统类型失败: " + type.error().text()));
  if (*type != "xfs") {
    log.debugf("文件系统类型为 {}，跳过配额设置", *type);
    return Fail(verror::ErrUnknown.WrapMsg("文件系统类型需要为xfs格式"));
  }

  struct statfs st {};
  if (::statfs(mountPoint.c_str(), &st) != 0) {
    const std::string err = fmt::format("statfs {}: {}", mountPoint, std::strerror(errno));
    log.warnf("获取挂载点 {} 的统计信息失败: {}", mountPoint, err);
    return Fail(verror::ErrUnknown.WrapMsg("获取挂载点统计信息失败: " + err));
  }
  // Blocks to KiB, widened to 64 bits before multiplying: 26214400 blocks of 4096 bytes give
  // 104857600 KiB, or 100 GB. This is the total size, not the free space, and a quota equal to it
  // passes.
  const int64_t totalKiB = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize) / 1024;
  if (quota > totalKiB)
    return Fail(verror::ErrParam.WrapMsg(fmt::format("配额大小 ({} GB) 不能大于挂载分区总空间 ({:.2f} GB)",
                                                     quota / 1048576, static_cast<double>(totalKiB) / 1048576.0)));

  // Only the hard block limit is set; the zeros leave the soft and inode limits off. The limit
  // applies to the numeric user id, the same Suid that owns the cipher directory.
  const std::string limit = fmt::format("limit -u bsoft=0 bhard={}K isoft=0 ihard=0 {}", quota, Suid);
  auto res = utils::ExecuteCmd("xfs_quota", {"-x", "-c", limit, mountPoint});
  if (!res.ok()) return FailText(fmt::format("setquota 执行失败: {}, 输出: {}", res.errorText(), res.output));
  return {};
}

}  // namespace vopa::vnas
