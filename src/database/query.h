// The two reading queries every table's manager runs: one optional row by a
// parameter, and every row of a list. Rows are read by a scan function
// (usually through RowScanner), so a damaged row is an error everywhere.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/rowscan.h"

namespace vopa::database {

// The first row of a one-parameter query, or none. Errors come back bare:
// the callers word them.
template <class Scan, class T = typename std::invoke_result_t<Scan, const Stmt&>::value_type>
Result<std::optional<T>> QueryOne(sqlite3* db, const std::string& sql, const Value& value, Scan scan) {
  auto st = Stmt::Prepare(db, sql);
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(1, value); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<T>{};
  auto v = scan(*st);
  if (!v) return Fail(v.error());
  return std::optional<T>{std::move(*v)};
}

// Every row of a list query. `what` names the rows in the three failure
// texts ("查询<what>列表失败: ", "遍历<what>记录失败: ", "扫描<what>记录失败: ").
template <class Scan, class T = typename std::invoke_result_t<Scan, const Stmt&>::value_type>
Result<std::vector<T>> QueryList(sqlite3* db, const std::string& sql, const std::vector<Value>& values, Scan scan,
                                 const std::string& what) {
  auto failed = [&](const char* verb, const char* noun, const Error& e) {
    return verror::ErrUnknown.WrapMsg(verb + what + noun + e.text());
  };
  auto st = Stmt::Prepare(db, sql);
  if (!st) return Fail(failed("查询", "列表失败: ", st.error()));
  if (auto b = st->BindAll(values); !b) return Fail(failed("查询", "列表失败: ", b.error()));
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(failed("遍历", "记录失败: ", row.error()));
    if (!*row) break;
    auto v = scan(*st);
    if (!v) return Fail(failed("扫描", "记录失败: ", v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Scans the first column as a number (a list of LUNs or SUIDs).
inline auto IntegerColumn(const char* name) {
  return [name](const Stmt& st) -> Result<int64_t> {
    int64_t v = 0;
    RowScanner r(st);
    r.integer(0, name, v);
    if (auto s = r.status(); !s) return Fail(s.error());
    return v;
  };
}

}  // namespace vopa::database
