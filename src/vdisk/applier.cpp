// Whether the configured batch applier may run. vopa starts it as root with
// every CHAP password of the batch on its standard input, so only a program
// that nobody but root can have changed is run.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vdisk/vdisk.h"

namespace vopa::vdisk {

std::optional<std::string> ApplierDistrust(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::string("不是普通文件");
  if ((st.st_mode & 0111) == 0) return std::string("不可执行");
  if (st.st_uid != 0) return fmt::format("属主不是 root (uid {})", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("组或其他用户可写 (权限 {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

std::optional<std::string> ApplierDistrust(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("无法访问: {}", std::strerror(errno));
  return ApplierDistrust(st);
}

}  // namespace vopa::vdisk
