// SQLite connection owner and a small RAII statement wrapper. Every value
// reaches SQLite as a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/secret.h"
#include "verror/error.h"

// The handles as opaque types: users of the row code need not see SQLite's
// whole interface, only the files that call it.
struct sqlite3;
struct sqlite3_stmt;

namespace vopa::database {

inline constexpr int kBusyTimeoutMs = 5000;

using InitFunc = std::function<Status(sqlite3*)>;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* DB() const { return db_; }
  const std::string& DBPath() const { return dbPath_; }
  Status Close();

 private:
  friend Result<Connection> OpenConnection(const std::string& path, const InitFunc& init);
  sqlite3* db_ = nullptr;
  std::string dbPath_;
};

// Creates the parent directory (0755), creates a missing file owner-only
// (it holds keys), opens with synchronous=EXTRA (a returned commit survives a
// power cut), then runs `init`.
Result<Connection> OpenConnection(const std::string& path, const InitFunc& init = nullptr);

// A secret is bound where it lies, without a copy outside wiped memory.
using Value = std::variant<std::string, int64_t, std::reference_wrapper<const utils::Secret>>;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Plain errors with SQLite's own text.
  static Result<Stmt> Prepare(sqlite3* db, const std::string& sql);

  Status Bind(int index, const Value& v);  // 1-based
  Status BindAll(const std::vector<Value>& values);
  // true when a row is ready, false when done.
  Result<bool> Step();

  std::string Text(int col) const;
  utils::Secret SecretText(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;
  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Runs one statement that returns no rows; plain error with SQLite's text.
Status Exec(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {});
// Exec plus the count of changed rows.
Result<int64_t> ExecChanges(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {});

// Adds a column a database written by an older release lacks; plain error
// with SQLite's text. `table` and `definition` are the caller's constants.
Status EnsureColumn(sqlite3* db, const std::string& table, const std::string& column, const std::string& definition);

}  // namespace vopa::database
