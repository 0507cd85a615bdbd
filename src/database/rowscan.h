// Reads columns into record fields the strict way: a NULL in a text field or
// a non-integer in a number field is a scan error, so a damaged row is
// reported instead of silently read as empty or zero. Every table's rows are
// read through it, so a damaged row reads the same way everywhere.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "database/connection.h"

namespace vopa::database {

class RowScanner {
 public:
  explicit RowScanner(const Stmt& st) : st_(st) {}

  void text(int col, const char* name, std::string& out) {
    if (!ok()) return;
    if (st_.IsNull(col)) return fail(col, name, "converting NULL to string is unsupported");
    out = st_.Text(col);
  }

  // A key or password column, read straight into wiped memory.
  void text(int col, const char* name, utils::Secret& out) {
    if (!ok()) return;
    if (st_.IsNull(col)) return fail(col, name, "converting NULL to string is unsupported");
    out = st_.SecretText(col);
  }

  // A column that may be NULL: NULL leaves `out` empty.
  void integer(int col, const char* name, std::optional<int64_t>& out) {
    out.reset();
    if (!ok() || st_.IsNull(col)) return;
    int64_t n = 0;
    integer(col, name, n);
    out = n;
  }

  void integer(int col, const char* name, int64_t& out) {
    if (!ok()) return;
    switch (sqlite3_column_type(st_.raw(), col)) {
      case SQLITE_INTEGER:
        out = st_.Int(col);
        return;
      case SQLITE_NULL:
        return fail(col, name, "converting NULL to int64 is unsupported");
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(st_.raw(), col);
        if (std::trunc(d) == d && std::abs(d) < 9.2e18) {
          out = static_cast<int64_t>(d);
          return;
        }
        return fail(col, name, fmt::format("converting driver.Value type float64 ({}) to a int64: invalid syntax", d));
      }
      default: {
        const std::string t = st_.Text(col);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) {
          out = v;
          return;
        }
        return fail(col, name, fmt::format("converting driver.Value type string (\"{}\") to a int64: invalid syntax", t));
      }
    }
  }

  bool ok() const { return error_.empty(); }
  Status status() const {
    if (ok()) return {};
    return FailText(error_);
  }

 private:
  void fail(int col, const char* name, const std::string& why) {
    error_ = fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name, why);
  }

  const Stmt& st_;
  std::string error_;
};

}  // namespace vopa::database
