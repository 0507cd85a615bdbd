// The NAS user manager, tbl_user and its row operations, the SUID allocator.
#include <fmt/format.h>

#include <set>

#include "database/query.h"
#include "database/rowscan.h"
#include "vconfig/config.h"
#include "vnas/tables.h"
#include "vnas/vnas.h"

namespace vopa::vnas {
namespace {

using database::Stmt;

// The order is bound to the indexes 0 to 7 in scanUser, and both queryOne and listUsers select
// with this list, so a column added or moved here must change there too.
constexpr const char* kUserColumns = "uid, name, password, suid, bquota, status, sig, sek";
// Reads the current row strictly: a NULL or a non-number where a number
// belongs is an error, never an empty text or 0.
Result<User> scanUser(const Stmt& st) {
  User u;
  database::RowScanner r(st);
  r.integer(0, "uid", u.UID);
  r.text(1, "name", u.Name);
  r.text(2, "password", u.Password);
  r.integer(3, "suid", u.SUID);
  r.integer(4, "bquota", u.BQuota);
  r.integer(5, "status", u.Status);
  r.text(6, "sig", u.Sig);
  r.text(7, "sek", u.Sek);
  if (auto s = r.status(); !s) return Fail(s.error());
  return u;
}

Error unknown(const std::string& what, const Error& cause) { return verror::ErrUnknown.WrapMsg(what + cause.text()); }

// First row of a one-parameter user query; no row gives an empty optional.
Result<std::optional<User>> queryOne(sqlite3* db, const std::string& where, const database::Value& value) {
  // Only the value is bound; the column name is pasted into the SQL text, so callers must pass a
  // fixed name, as getUser and getUserByName do.
  auto u = database::QueryOne(db, fmt::format("SELECT {} FROM {} WHERE {} = ?", kUserColumns, kUserTable, where), value,
                              scanUser);
  if (!u) return Fail(unknown("查询用户失败: ", u.error()));
  return u;
}

}  // namespace

// Can run on every open, but a table that already exists keeps its columns: editing this text
// changes new databases only. Neither name nor suid is UNIQUE here; CreateUser keeps both distinct
// by holding the appliance lock from its name check through the insert.
Status initVnasTables(sqlite3* db) {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      "uid INTEGER PRIMARY KEY AUTOINCREMENT, "
      "name TEXT NOT NULL, "
      "password TEXT NOT NULL, "
      "suid INTEGER NOT NULL, "
      "bquota INTEGER DEFAULT 0, "
      "status INTEGER DEFAULT 0, "
      "sig TEXT NOT NULL, "
      "sek TEXT NOT NULL)",
      kUserTable);
  if (auto s = database::Exec(db, sql); !s) return Fail(unknown("创建用户表失败: ", s.error()));
  return {};
}

Result<Manager> NewVnasManagerAt(const std::string& dbPath) {
  Manager v;
  if (auto st = v.open(dbPath, initVnasTables); !st) return Fail(st.error());
  return v;
}

Result<Manager> NewVnasManager(const vconfig::Config& cfg) {
  Manager v;
  if (auto st = v.open(cfg.DBPath(), initVnasTables, &cfg); !st) return Fail(st.error());
  return v;
}


// The uid is left out because SQLite assigns it. Password is stored as given, so the caller must
// have put the digest there first, as CreateUser does.
Status Manager::insertUser(const User& user) {
  const std::string sql = fmt::format(
      "INSERT INTO {} (name, password, suid, bquota, status, sig, sek) VALUES (?, ?, ?, ?, ?, ?, ?)", kUserTable);
  if (auto s = database::Exec(db, sql, {user.Name, user.Password, user.SUID, user.BQuota, user.Status, user.Sig, user.Sek});
      !s)
    return Fail(unknown("插入用户记录失败: ", s.error()));
  return {};
}

Result<User> Manager::getUser(int64_t uid) {
  auto u = queryOne(db, "uid", uid);
  if (!u) return Fail(u.error());
  // The outer result tells a failed query, the inner optional a missing row; only the latter
  // becomes NotFound.
  if (!*u) return Fail(verror::ErrParam.WrapMsg(fmt::format("用户 {} 不存在", uid)).As(verror::Kind::NotFound));
  return std::move(**u);
}

// A missing name is an empty optional, not an error: CreateUser needs that answer to go on, while
// GetUserByName turns it into NotFound.
Result<std::optional<User>> Manager::getUserByName(const std::string& name) { return queryOne(db, "name", name); }

Result<std::vector<User>> Manager::listUsers() {
  return database::QueryList(db, fmt::format("SELECT {} FROM {} ORDER BY uid", kUserColumns, kUserTable), {}, scanUser,
                             "用户");
}

Status Manager::deleteUser(int64_t uid) {
  auto n = database::ExecChanges(db, fmt::format("DELETE FROM {} WHERE uid = ?", kUserTable), {uid});
  if (!n) return Fail(unknown("删除用户记录失败: ", n.error()));
  if (*n == 0) return Fail(verror::ErrParam.WrapMsg(fmt::format("用户 {} 不存在", uid)).As(verror::Kind::NotFound));
  return {};
}

// Gives the lowest unused number from kBaseSUID up, so the SUID of a deleted user is handed out
// again. Nothing is reserved here: the number counts as taken only once insertUser has stored the
// row.
Result<int64_t> Manager::generateSUID() {
  auto suids =
      database::QueryList(db, fmt::format("SELECT suid FROM {} WHERE suid >= {} ORDER BY suid", kUserTable, kBaseSUID),
                          {}, database::IntegerColumn("suid"), "SUID");
  if (!suids) return Fail(suids.error());
  std::set<int64_t> used(suids->begin(), suids->end());
  int64_t largest = used.empty() ? kBaseSUID - 1 : *used.rbegin();
  if (used.empty()) return kBaseSUID;
  // With base, base+1 and base+3 in use this returns base+2; without a gap the loop runs out and
  // the number after the largest is taken.
  for (int64_t n = kBaseSUID; n <= largest; ++n)
    if (!used.contains(n)) return n;
  return largest + 1;
}

}  // namespace vopa::vnas
