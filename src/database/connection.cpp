#include "database/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "utils/path.h"

namespace vopa::database {
namespace {


// mkdir -p with 0755 (before umask); existing directories are left alone.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailText("mkdir " + dir + ": not a directory");
  }
  const std::string parent = utils::ParentDir(dir);
  if (parent != dir) {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FailText("mkdir " + dir + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Connection::Connection(Connection&& o) noexcept : db_(o.db_), dbPath_(std::move(o.dbPath_)) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    dbPath_ = std::move(o.dbPath_);
    o.db_ = nullptr;
  }
  return *this;
}
Connection::~Connection() { Close(); }

Status Connection::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return FailText(msg);
  }
  db_ = nullptr;
  return {};
}

Result<Connection> OpenConnection(const std::string& path, const InitFunc& init) {
  if (auto s = mkdirAll(utils::ParentDir(path)); !s)
    return Fail(verror::ErrUnknown.WrapMsg("创建数据库目录失败: " + s.error().text()));
  // The file holds volume keys and CHAP passwords: a new one is owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK || db == nullptr) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Fail(verror::ErrUnknown.WrapMsg("数据库连接失败: " + msg));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Connection m;
  m.db_ = db;
  m.dbPath_ = path;
  if (init) {
    if (auto s = init(db); !s) {
      m.Close();
      return Fail(s.error());
    }
  }
  // In the default rollback journal a commit is the journal's deletion, which
  // FULL does not sync to the directory: a power cut seconds after a reported
  // success could still roll it back. EXTRA syncs the directory too; journal
  // mode and file format stay SQLite's defaults for other readers of the file.
  // Set after the initialiser, which reads the file first and names what is
  // wrong with one that is not a database; the directory sync of the first
  // write after it also keeps the initialiser's commits.
  if (sqlite3_exec(db, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    m.Close();
    return Fail(verror::ErrUnknown.WrapMsg("数据库连接失败: " + msg));
  }
  return m;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::Prepare(sqlite3* db, const std::string& sql) {
  if (db == nullptr) return FailText("sql: database is closed");
  Stmt s;
  s.db_ = db;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s.st_, nullptr) != SQLITE_OK)
    return FailText(sqlite3_errmsg(db));
  return s;
}

Status Stmt::Bind(int index, const Value& v) {
  int rc;
  if (auto s = std::get_if<std::string>(&v))
    rc = sqlite3_bind_text(st_, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  else if (auto k = std::get_if<std::reference_wrapper<const utils::Secret>>(&v))
    // The caller's value outlives the statement's run.
    rc = sqlite3_bind_text(st_, index, k->get().data(), static_cast<int>(k->get().size()), SQLITE_STATIC);
  else
    rc = sqlite3_bind_int64(st_, index, std::get<int64_t>(v));
  if (rc != SQLITE_OK) return FailText(sqlite3_errmsg(db_));
  return {};
}

Status Stmt::BindAll(const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i)
    if (auto s = Bind(static_cast<int>(i + 1), values[i]); !s) return s;
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return FailText(sqlite3_errmsg(db_));
}

std::string Stmt::Text(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  if (t == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
utils::Secret Stmt::SecretText(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  if (t == nullptr) return {};
  return utils::Secret(std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, col))));
}
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Status Exec(sqlite3* db, const std::string& sql, const std::vector<Value>& values) {
  auto r = ExecChanges(db, sql, values);
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> ExecChanges(sqlite3* db, const std::string& sql, const std::vector<Value>& values) {
  auto st = Stmt::Prepare(db, sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindAll(values); !b) return Fail(b.error());
  // Drain rows so statements such as PRAGMA complete.
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes(db));
}

Status EnsureColumn(sqlite3* db, const std::string& table, const std::string& column, const std::string& definition) {
  {
    auto st = Stmt::Prepare(db, fmt::format("PRAGMA table_info({})", table));
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      if (st->Text(1) == column) return {};
    }
  }
  return Exec(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

}  // namespace vopa::database
