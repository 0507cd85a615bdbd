// Safe boxes: the key with its SM3 check value, the SUID and the directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/log.h"
#include "utils/path.h"
#include "utils/random.h"
#include "vconfig/config.h"
#include "vnas/dircalls.h"
#include "vnas/vnas.h"

namespace vopa::vnas {
namespace {


std::string sysError(const char* op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// mkdir -p with 0755 before the umask; existing levels are left as they
// are. Each level made is appended to `made`.
Status mkdirAll(const std::string& dir, std::vector<std::string>& made) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  const std::string parent = utils::ParentDir(dir);
  if (parent != dir)
    if (auto s = mkdirAll(parent, made); !s) return s;
  if (detail::dirCalls().mkdir(dir.c_str(), 0755) != 0) {
    // Made meanwhile by someone else: fine, but not ours to remove.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FailText(sysError("mkdir", dir));
  }
  made.push_back(dir);
  return {};
}

// The directories the box's paths live in, made as needed.
Status mkdirParents(std::initializer_list<std::string> paths, std::vector<std::string>& made) {
  for (const auto& p : paths)
    if (auto s = mkdirAll(utils::ParentDir(p), made); !s) return s;
  return {};
}

// Exactly 0700 whatever the umask took; opened without following a link so
// a planted link never hands its target to the box owner.
Status fixBoxDir(const std::string& dir, std::optional<int64_t> owner) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailText(sysError("open", dir));
  Status st;
  if (detail::dirCalls().fchmod(fd, 0700) != 0)
    st = FailText(sysError("chmod", dir));
  else if (owner && detail::dirCalls().fchown(fd, static_cast<uid_t>(*owner), static_cast<gid_t>(*owner)) != 0)
    st = FailText(sysError("chown", dir));
  ::close(fd);
  return st;
}

}  // namespace

detail::DirCalls& detail::dirCalls() {
  static DirCalls calls;
  return calls;
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back("..");
      continue;
    }
    out.push_back(std::move(elem));
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += '/';
    res += out[k];
  }
  return res.empty() ? "." : res;
}

std::string joinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

void BoxInfo::SetBoxPath(const std::string& edataPath) {
  const std::string userDir = fmt::format("user{}", Suid);
  EdataCipherPath = joinPath({edataPath, "cipher", userDir});
  MountCipherPath = joinPath({kMountCipherDir, userDir});
  MountPlainPath = joinPath({kMountPlainDir, userDir});
}

Status BoxInfo::makeDirs(const std::string& edataPath) {
  SetBoxPath(edataPath);

  // Leftovers of an earlier box of this SUID; the link itself, never its target.
  std::error_code ec;
  ::remove(MountCipherPath.c_str());
  std::filesystem::remove_all(MountPlainPath, ec);
  std::filesystem::remove_all(EdataCipherPath, ec);

  // A box its user cannot open is no box: any directory that cannot be made
  // with its mode and owner fails the step, and what this run made goes
  // again, newest first (only empty directories: rmdir never takes content).
  std::vector<std::string> made;
  auto failed = [&](const Error& err) -> Status {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return Fail(err);
  };
  if (auto s = mkdirParents({MountCipherPath, MountPlainPath, EdataCipherPath}, made); !s) return failed(s.error());
  for (const std::string& dir : {MountPlainPath, EdataCipherPath}) {
    if (detail::dirCalls().mkdir(dir.c_str(), 0700) != 0) return failed(Error::Plain(sysError("mkdir", dir)));
    made.push_back(dir);
  }
  if (auto s = fixBoxDir(MountPlainPath, std::nullopt); !s) return failed(s.error());
  if (auto s = fixBoxDir(EdataCipherPath, Suid); !s) return failed(s.error());

  if (::symlink(EdataCipherPath.c_str(), MountCipherPath.c_str()) != 0) {
    Error err = Error::Plain(fmt::format("symlink {} {}: {}", EdataCipherPath, MountCipherPath, std::strerror(errno)));
    utils::VnasLog().errorf("symbol link {} -> {} error: {}", MountCipherPath, EdataCipherPath, err.text());
    return failed(err);
  }
  return {};
}

Status BoxInfo::restoreDirs(const std::string& edataPath, std::vector<std::string>& made) {
  SetBoxPath(edataPath);
  std::vector<std::string> parents;
  if (auto s = mkdirParents({MountCipherPath, MountPlainPath, EdataCipherPath}, parents); !s) return s;
  made.insert(made.end(), parents.begin(), parents.end());

  // The box holds the user's files: kept, only its mode and owner mended.
  struct stat st {};
  if (::lstat(EdataCipherPath.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return FailText(fmt::format("{} 已存在但不是目录", EdataCipherPath));
    if ((st.st_mode & 07777) != 0700 || st.st_uid != static_cast<uid_t>(Suid) || st.st_gid != static_cast<gid_t>(Suid)) {
      if (auto s = fixBoxDir(EdataCipherPath, Suid); !s) return s;
      made.push_back(EdataCipherPath);
    }
  } else if (errno != ENOENT) {
    return FailText(sysError("lstat", EdataCipherPath));
  } else {
    if (detail::dirCalls().mkdir(EdataCipherPath.c_str(), 0700) != 0) return FailText(sysError("mkdir", EdataCipherPath));
    if (auto s = fixBoxDir(EdataCipherPath, Suid); !s) return s;
    made.push_back(EdataCipherPath);
  }

  // The plain directory may be a mounted box: left as it is when there.
  if (::lstat(MountPlainPath.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return FailText(fmt::format("{} 已存在但不是目录", MountPlainPath));
  } else if (errno != ENOENT) {
    return FailText(sysError("lstat", MountPlainPath));
  } else {
    if (detail::dirCalls().mkdir(MountPlainPath.c_str(), 0700) != 0) return FailText(sysError("mkdir", MountPlainPath));
    if (auto s = fixBoxDir(MountPlainPath, std::nullopt); !s) return s;
    made.push_back(MountPlainPath);
  }

  // A link holds no data: one pointing elsewhere is replaced in one rename.
  if (::lstat(MountCipherPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return FailText(fmt::format("{} 已存在但不是符号链接", MountCipherPath));
    std::error_code ec;
    if (std::filesystem::read_symlink(MountCipherPath, ec).string() == EdataCipherPath && !ec) return {};
    const std::string temp = MountCipherPath + ".vopa-new";
    ::unlink(temp.c_str());
    if (::symlink(EdataCipherPath.c_str(), temp.c_str()) != 0) return FailText(sysError("symlink", temp));
    if (::rename(temp.c_str(), MountCipherPath.c_str()) != 0) {
      const std::string err = sysError("rename", MountCipherPath);
      ::unlink(temp.c_str());
      return FailText(err);
    }
  } else if (errno != ENOENT) {
    return FailText(sysError("lstat", MountCipherPath));
  } else if (::symlink(EdataCipherPath.c_str(), MountCipherPath.c_str()) != 0) {
    return FailText(sysError("symlink", MountCipherPath));
  }
  made.push_back(MountCipherPath);
  return {};
}

Result<std::string> sm3Hex(const utils::Secret& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
    return FailText("SM3 digest unavailable");
  return utils::ToHex(digest, len);
}

Result<BoxInfo> Manager::NewSafeBox(int64_t quota) {
  const utils::Logger& log = utils::VnasLog();
  BoxInfo box;
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const vconfig::Config& c = **cfg;

  const int64_t keyLength = c.Algorithm.KeyLength;
  auto key = utils::RandomHexKey(keyLength > INT_MAX ? -1 : static_cast<int>(keyLength));
  if (!key) {
    log.errorf("GenerateKey error: {}", key.error().text());
    return FailText("生成保险箱密钥失败");
  }
  auto sig = sm3Hex(*key);
  if (!sig) {
    log.errorf("sm3 error: {}", sig.error().text());
    return FailText("生成保险箱密钥失败");
  }
  box.Esek = std::move(*key);
  box.Sig = std::move(*sig);
  log.debugf("esek={}", "****");  // the key itself is never logged

  auto suid = generateSUID();
  if (!suid) {
    log.errorf("generateSUID error: {}", suid.error().text());
    return FailText("生成系统用户ID失败");
  }
  box.Suid = *suid;

  if (auto s = box.makeDirs(c.NAS.EDataPath); !s) {
    log.errorf("makeDirs error: {}", s.error().text());
    return FailText("创建保险箱目录失败");
  }
  if (auto s = box.setUserQuota(c.NAS.EDataPath, quota); !s) {
    log.errorf("setUserQuota error: {}", s.error().text());
    return FailText("设置用户配额失败: " + s.error().text());
  }
  return box;
}

}  // namespace vopa::vnas
