// Root-only copies of the tables of removed crypt devices.
#include "vdisk/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "utils/text.h"

namespace vopa::vdisk {
namespace {

// Owns one descriptor and closes it at the end of its scope, so each early return in KeepTable
// releases the folder and the file. Copying is deleted because two owners would close the same
// number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must be called before any other call that can change it.
std::string sysError(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// write may take only part of the data, so the loop drops what was written and sends the rest. An
// interrupted call is repeated; a return of 0 counts as failure, so the loop cannot spin.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string KeptKeysDir(const std::string& dbPath) {
  std::filesystem::path dir = std::filesystem::path(dbPath).parent_path();
  return (dir / "kept-keys").string();
}

Result<std::string> KeepTable(const std::string& dbPath, const std::string& dmName, const utils::Secret& table) {
  const std::string dir = KeptKeysDir(dbPath);
  const auto fail = [&](const std::string& text) {
    return FailText(fmt::format("保存设备 {} 的密钥表失败: {}", dmName, text), verror::Kind::Internal);
  };
  // A device whose table was not read has nothing to keep: it must stay.
  if (table.empty()) return fail("没有读到设备的表");
  // A folder that already exists is accepted here whatever its mode; the fstat check below judges
  // it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError(dir));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return fail(sysError(dir));
  struct stat sb {};
  if (::fstat(d.fd, &sb) != 0) return fail(sysError(dir));
  // The mask 077 covers group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if (sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0)
    return fail(fmt::format("{} 不是只有属主可访问的目录 (模式 {:o})", dir, sb.st_mode & 07777));
  const std::string stamp = utils::UtcTimeText("%Y%m%dT%H%M%SZ");
  // O_EXCL never opens an existing file, so a second copy of the same device within one second
  // gets the suffix -2, then -3, up to -999.
  for (int i = 1; i < 1000; ++i) {
    const std::string name = i == 1 ? fmt::format("{}-{}.table", dmName, stamp)
                                    : fmt::format("{}-{}-{}.table", dmName, stamp, i);
    Fd f(::openat(d.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0 && errno == EEXIST) continue;
    const std::string path = dir + "/" + name;
    if (f.fd < 0) return fail(sysError(path));
    // Written and synced, with the folder's entry, before the device goes.
    if (!writeAll(f.fd, table.view()) || ::fsync(f.fd) != 0) {
      // The text is built before unlinkat, which could overwrite errno.
      const std::string why = sysError(path);
      ::unlinkat(d.fd, name.c_str(), 0);
      return fail(why);
    }
    if (::fsync(d.fd) != 0) return fail(sysError(dir));
    return path;
  }
  return fail(fmt::format("{} 中无可用文件名", dir));
}

}  // namespace vopa::vdisk
