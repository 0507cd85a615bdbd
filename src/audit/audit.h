// The audit trail: one row per state change, written by its own short
// connection, and the paged query behind `log get`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "verror/error.h"

namespace vopa::audit {

struct Log {
  int64_t ID = 0;
  std::string Operator, Module, Category, Action, Target, Detail, Result, CreatedAt;
};

// Each writes to, or reads, the database at `dbPath`.
Status Record(const std::string& dbPath, std::string op, const std::string& module, const std::string& category,
              const std::string& action, const std::string& target, const std::string& detail,
              const std::string& result);
// Record, with any failure only logged as a warning.
void RecordBestEffort(const std::string& dbPath, const std::string& op, const std::string& module,
                      const std::string& category, const std::string& action, const std::string& target,
                      const std::string& detail, const std::string& result);

// One row of Record's arguments.
struct Row {
  std::string op, module, category, action, target, detail, result;
};
// Many rows over one connection in one transaction (one command that
// changed many objects): all are written or none.
Status RecordAll(const std::string& dbPath, const std::vector<Row>& rows);
// RecordAll, with any failure only logged as a warning.
void RecordAllBestEffort(const std::string& dbPath, const std::vector<Row>& rows);
Status initAuditTables(sqlite3* db);
Status insertAudit(sqlite3* db, const std::string& op, const std::string& module, const std::string& category,
                   const std::string& action, const std::string& target, const std::string& detail,
                   const std::string& result);

struct ListQuery {
  std::string Operator, Module, Category, Action, Result, Target, Keyword, StartTime, EndTime;
  int64_t Page = 1;
  int64_t PageSize = 20;
};

struct ListResult {
  int64_t Total = 0;
  std::vector<Log> Items;
};

vopa::Result<ListResult> List(const std::string& dbPath, const ListQuery& q);
vopa::Result<ListResult> listWithDB(sqlite3* db, const ListQuery& q);
// " WHERE ..." (or empty) and the values bound to its placeholders.
vopa::Result<std::pair<std::string, std::vector<database::Value>>> buildWhere(const ListQuery& q);
// "YYYY-MM-DD HH:MM:SS" from a date or a date with time; empty stays empty.
vopa::Result<std::string> normalizeTime(const std::string& text);

// A detail longer than kMaxDetail keeps its beginning (which operation) and
// its end (the error's last words) around kDetailCutMarker, cut at character
// boundaries: a runaway error text must not fill the audit table.
inline constexpr size_t kMaxDetail = 64 * 1024;
inline constexpr size_t kDetailHead = 4 * 1024;
inline constexpr const char* kDetailCutMarker = " [... detail truncated ...] ";
void BoundDetail(std::string& detail);

// Local wall-clock time in the created_at form.
std::string nowCreatedAt();

}  // namespace vopa::audit
