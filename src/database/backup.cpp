#include "database/backup.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/path.h"
#include "utils/secret.h"
#include "vconfig/config.h"

namespace vopa::database {
namespace {

using verror::ErrParam;
using verror::ErrUnknown;
using verror::ErrCommandExec;

// A busy source (a writer holds it) is waited for this long in all.
constexpr auto kBusyWait = std::chrono::seconds(10);
// age encrypts at hundreds of MB/s; this is for a loaded machine.
constexpr auto kAgeTimeout = std::chrono::seconds(120);
constexpr std::string_view kAgeMagic = "age-encryption.org/v1\n";

std::string errnoText() { return std::strerror(errno); }

std::unexpected<verror::Error> fsError(const std::string& what) {
  return Fail(ErrUnknown.WrapMsg(fmt::format("{}: {}", what, errnoText())));
}


// The temporary file until it has its name: removed on every other way out.
struct TempFile {
  std::string path;
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) {
      ::unlink(path.c_str());
      ::unlink((path + "-journal").c_str());
    }
  }
};

struct OwnedHandle {
  sqlite3* db = nullptr;
  ~OwnedHandle() {
    if (db) sqlite3_close_v2(db);
  }
};

Status copy(sqlite3* from, sqlite3* to) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) return FailText(sqlite3_errmsg(to));
  // All pages in one step: the copy is of one moment, under one read lock.
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  int rc;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int fin = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return FailText(sqlite3_errstr(rc));
  if (fin != SQLITE_OK) return FailText(sqlite3_errmsg(to));
  return {};
}

Result<std::map<std::string, int64_t>> check(sqlite3* db, const std::vector<std::string>& tables) {
  auto st = Stmt::Prepare(db, "PRAGMA integrity_check");
  if (!st) return Fail(st.error());
  std::vector<std::string> report;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    report.push_back(st->Text(0));
  }
  if (report != std::vector<std::string>{"ok"})
    return FailText(fmt::format("完整性检查未通过: {}", fmt::join(report, "; ")));
  std::map<std::string, int64_t> rows;
  for (const auto& t : tables) {
    auto q = Stmt::Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!q) return Fail(q.error());
    if (auto b = q->Bind(1, t); !b) return Fail(b.error());
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (q->Int(0) != 1) return FailText(fmt::format("缺少表 {}", t));
    // Names come from the caller's fixed list, never from input.
    auto n = Stmt::Prepare(db, fmt::format("SELECT count(*) FROM \"{}\"", t));
    if (!n) return Fail(n.error());
    auto r = n->Step();
    if (!r) return Fail(r.error());
    rows[t] = n->Int(0);
  }
  return rows;
}

// The checked in-memory copy as a database file image, in wiped memory.
Result<utils::Secret> serialize(sqlite3* db) {
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  if (bytes == nullptr) return FailText(fmt::format("序列化失败: {}", sqlite3_errmsg(db)));
  utils::Secret image(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
  utils::Wipe(bytes, static_cast<size_t>(size));
  sqlite3_free(bytes);
  return image;
}

// age writes the file under the temporary name, which it truncates and
// fills; the mode mkostemp gave stays.
Status encrypt(const std::string& age, const utils::Secret& image, const std::vector<std::string>& recipients,
               const std::string& out) {
  std::vector<std::string> args{"-e"};
  for (const auto& r : recipients) {
    args.push_back("-r");
    args.push_back(r);
  }
  args.push_back("-o");
  args.push_back(out);
  auto res = utils::ExecuteCmd(age, args, kAgeTimeout, image);
  if (res.ok()) return {};
  std::string said = res.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return FailText(said.empty() ? res.errorText() : fmt::format("{}: {}", res.errorText(), said));
}

// What age wrote is an age v1 file with one X25519 stanza per recipient:
// read back from the file itself, not taken from age's exit status alone.
Status checkAgeHeader(int fd, size_t recipients) {
  std::string head(64 * 1024, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0) return FailText(fmt::format("读取加密文件失败: {}", errnoText()));
  head.resize(static_cast<size_t>(n));
  if (!head.starts_with(kAgeMagic)) return FailText("加密文件不是 age v1 格式");
  const size_t end = head.find("\n--- ");
  if (end == std::string::npos) return FailText("加密文件的头部不完整");
  size_t stanzas = 0;
  for (size_t pos = head.find("\n-> X25519 "); pos != std::string::npos && pos < end;
       pos = head.find("\n-> X25519 ", pos + 1))
    ++stanzas;
  if (stanzas != recipients)
    return FailText(fmt::format("加密文件有 {} 个 X25519 接收者，应为 {} 个", stanzas, recipients));
  return {};
}

// Gives the checked copy its name, never replacing a file that appeared
// there meanwhile.
Status publish(const std::string& temp, const std::string& dest) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return Fail(ErrParam.WrapMsg(fmt::format("文件 {} 已存在", dest)).As(verror::Kind::Conflict));
  if (errno != EINVAL && errno != ENOSYS) return fsError(fmt::format("重命名 {} 失败", dest));
  // A file system without the flag: a hard link refuses an existing name too.
  if (::link(temp.c_str(), dest.c_str()) != 0) {
    if (errno == EEXIST) return Fail(ErrParam.WrapMsg(fmt::format("文件 {} 已存在", dest)).As(verror::Kind::Conflict));
    return fsError(fmt::format("创建 {} 失败", dest));
  }
  ::unlink(temp.c_str());
  return {};
}

}  // namespace

Result<BackupResult> Backup(const std::string& source, const std::string& dest, const InitFunc& init,
                            const std::vector<std::string>& tables, const std::vector<std::string>& recipients) {
  struct stat sb {};
  if (dest.empty() || dest.back() == '/') return Fail(ErrParam.WrapMsg(fmt::format("备份文件名 {} 无效", dest)));
  if (::lstat(dest.c_str(), &sb) == 0)
    return Fail(ErrParam.WrapMsg(fmt::format("文件 {} 已存在", dest)).As(verror::Kind::Conflict));
  if (errno != ENOENT) return fsError(fmt::format("检查 {} 失败", dest));
  const std::string dir = utils::ParentDir(dest);
  if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return Fail(ErrParam.WrapMsg(fmt::format("目录 {} 不存在", dir)).As(verror::Kind::NotFound));
  // Opening would make a new, empty database: a backup of nothing.
  if (::stat(source.c_str(), &sb) != 0) return fsError(fmt::format("数据库 {} 无法读取", source));
  const bool encrypted = !recipients.empty();
  std::string age;
  if (encrypted) {
    for (const auto& r : recipients)  // each becomes an argument of age
      if (!vconfig::IsAgeRecipient(r)) return Fail(ErrParam.WrapMsg("接收者不是 age X25519 公钥 (age1...)"));
    auto found = utils::FindProgram(kAgeProgram);
    if (!found)
      return Fail(ErrParam.WrapMsg(fmt::format("未找到加密程序 {}，请安装 Debian 软件包 age", kAgeProgram))
                      .As(verror::Kind::NotFound));
    age = *found;
  }

  // Read-only and as it is: set-up or a column a newer release adds is made
  // in the copy, never written into the live file behind the commands'
  // appliance lock.
  OwnedHandle src;
  if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return Fail(ErrUnknown.WrapMsg(
        fmt::format("数据库连接失败: {}", src.db ? sqlite3_errmsg(src.db) : "out of memory")));
  sqlite3_busy_timeout(src.db, kBusyTimeoutMs);

  TempFile temp;
  std::string name = dest.substr(dest.find_last_of('/') + 1);
  std::string pattern = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX";
  if (dest.find('/') == std::string::npos) pattern = "." + name + ".XXXXXX";
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // owner-only, a new file
  if (temp.fd < 0) return fsError(fmt::format("创建临时文件失败 ({})", dir));
  temp.path = pattern;

  // An encrypted backup's copy lives in memory only, its sorting space too.
  OwnedHandle to;
  const std::string copyName = encrypted ? ":memory:" : temp.path;
  if (sqlite3_open_v2(copyName.c_str(), &to.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return Fail(ErrUnknown.WrapMsg(fmt::format("打开备份文件失败: {}", to.db ? sqlite3_errmsg(to.db) : "")));
  sqlite3_busy_timeout(to.db, kBusyTimeoutMs);
  if (encrypted && sqlite3_exec(to.db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(ErrUnknown.WrapMsg(fmt::format("打开备份文件失败: {}", sqlite3_errmsg(to.db))));
  if (auto s = copy(src.db, to.db); !s)
    return Fail(ErrUnknown.WrapMsg(fmt::format("备份数据库失败: {}", s.error().text())));
  sqlite3_close_v2(src.db);
  src.db = nullptr;
  // The copy gets every table and column a restored appliance's commands
  // expect, as their first open would make them.
  if (init)
    if (auto s = init(to.db); !s) return Fail(ErrUnknown.WrapMsg(fmt::format("备份文件初始化失败: {}", s.error().text())));
  auto rows = check(to.db, tables);
  if (!rows) return Fail(ErrUnknown.WrapMsg(fmt::format("备份文件检查失败: {}", rows.error().text())));
  if (encrypted) {
    auto image = serialize(to.db);
    if (!image) return Fail(ErrUnknown.WrapMsg(fmt::format("备份数据库失败: {}", image.error().text())));
    sqlite3_close_v2(to.db);
    to.db = nullptr;
    if (auto s = encrypt(age, *image, recipients, temp.path); !s)
      return Fail(ErrCommandExec.WrapMsg(fmt::format("age 加密失败: {}", s.error().text())));
    if (auto s = checkAgeHeader(temp.fd, recipients.size()); !s)
      return Fail(ErrUnknown.WrapMsg(fmt::format("备份文件检查失败: {}", s.error().text())));
  } else {
    if (sqlite3_close(to.db) != SQLITE_OK) return Fail(ErrUnknown.WrapMsg("关闭备份文件失败"));
    to.db = nullptr;
  }

  if (::fsync(temp.fd) != 0) return fsError("同步备份文件失败");
  if (::fstat(temp.fd, &sb) != 0) return fsError("读取备份文件失败");
  BackupResult out{dest, static_cast<int64_t>(sb.st_size), std::move(*rows), encrypted};
  if (auto s = publish(temp.path, dest); !s) return Fail(s.error());
  temp.kept = true;
  // The new name survives a power cut only once its directory is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fsError(fmt::format("同步目录 {} 失败", dir));
  const int synced = ::fsync(dfd);
  ::close(dfd);
  if (synced != 0) return fsError(fmt::format("同步目录 {} 失败", dir));
  return out;
}

}  // namespace vopa::database
