// XFS user quotas on the data file system.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/log.h"
#include "vnas/vnas.h"

namespace vopa::vnas {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> getFilesystemType(const std::string& mountPoint, const std::string& mountsFile) {
  Fd f{::open(mountsFile.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return FailText(fmt::format("打开 {} 失败: open {}: {}", mountsFile, mountsFile, std::strerror(errno)));

  // Returns the type when this line decides, nothing otherwise.
  auto match = [&](std::string_view line) -> std::optional<std::string> {
    auto fs = fields(line);
    if (fs.size() < 3 || fs[1] != mountPoint) return std::nullopt;
    return std::string(fs[2]);
  };

  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailText(fmt::format("读取 {} 失败: read {}: {}", mountsFile, mountsFile, std::strerror(errno)));
    }
    if (n == 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') {
        if (line.size() == kMaxMountsLine)
          return FailText(fmt::format("读取 {} 失败: line longer than {} bytes", mountsFile, kMaxMountsLine));
        line += buf[k];
        continue;
      }
      if (auto t = match(line)) return *t;
      line.clear();
    }
  }
  if (!line.empty())
    if (auto t = match(line)) return *t;
  return FailText(fmt::format("未找到挂载点 {}", mountPoint));
}

Status BoxInfo::setUserQuota(const std::string& mountPoint, int64_t quota, const std::string& mountsFile) const {
  const utils::Logger& log = utils::VnasLog();
  auto type = getFilesystemType(mountPoint, mountsFile);
  if (!type) return Fail(verror::ErrUnknown.WarpMsg("获取文件系统类型失败: " + type.error().text()));
  if (*type != "xfs") {
    log.debugf("文件系统类型为 {}，跳过配额设置", *type);
    return Fail(verror::ErrUnknown.WarpMsg("文件系统类型需要为xfs格式"));
  }

  struct statfs st {};
  if (::statfs(mountPoint.c_str(), &st) != 0) {
    const std::string err = fmt::format("statfs {}: {}", mountPoint, std::strerror(errno));
    log.warnf("获取挂载点 {} 的统计信息失败: {}", mountPoint, err);
    return Fail(verror::ErrUnknown.WarpMsg("获取挂载点统计信息失败: " + err));
  }
  const int64_t totalKiB = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize) / 1024;
  if (quota > totalKiB)
    return Fail(verror::ErrParam.WarpMsg(fmt::format("配额大小 ({} GB) 不能大于挂载分区总空间 ({:.2f} GB)",
                                                     quota / 1048576, static_cast<double>(totalKiB) / 1048576.0)));

  const std::string limit = fmt::format("limit -u bsoft=0 bhard={}K isoft=0 ihard=0 {}", quota, Suid);
  auto res = utils::ExecuteCmd("xfs_quota", {"-x", "-c", limit, mountPoint});
  if (!res.ok()) return FailText(fmt::format("setquota 执行失败: {}, 输出: {}", res.errorText(), res.output));
  return {};
}

}  // namespace vopa::vnas
