// What a domain's manager stands on: one connection, opened with the
// domain's tables, and the configuration its operations work under.
#pragma once

#include <optional>
#include <string>

#include "database/connection.h"
#include "vconfig/config.h"
#include "verror/error.h"

namespace vopa::database {

class Store {
 public:
  Store() = default;
  Store(Store&& o) noexcept;
  Store& operator=(Store&& o) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  const std::string& DBPath() const { return conn_.DBPath(); }
  Status Close();

  // The configuration given at opening; for a store opened on an explicit
  // path (tests), the file read afresh at each call, so a test may change it
  // between calls.
  Result<const vconfig::Config*> config();

 protected:
  // The connection, for the row code and for tests that lay rows out.
  sqlite3* DB() const { return db; }

  // `cfg`, when given, must outlive the store.
  Status open(const std::string& path, const InitFunc& init, const vconfig::Config* cfg = nullptr);

  // The open connection, for the row code; null once closed.
  sqlite3* db = nullptr;

 private:
  Connection conn_;
  const vconfig::Config* cfg_ = nullptr;
  std::optional<vconfig::Config> read_;
};

}  // namespace vopa::database
