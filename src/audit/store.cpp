/*
 * Writes audit rows, each stamped with the local time and with its detail cut to a bounded size.
 * Record and RecordAll check the required fields, open a connection that creates or upgrades the
 * table through initAuditTables, insert through insertAudit and close it again. RecordAll puts its
 * inserts in one transaction. The best-effort forms turn a failure into a logged warning, so the
 * caller's own work does not fail over its audit row.
 */
#include <ctime>

#include <fmt/format.h>

#include "audit/audit.h"
#include "database/rowscan.h"
#include "utils/log.h"
#include "utils/text.h"

namespace vopa::audit {

namespace {
constexpr const char* kCreateAuditTable = R"(
CREATE TABLE IF NOT EXISTS tbl_audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operator TEXT NOT NULL DEFAULT 'admin',
  module TEXT NOT NULL,
  category TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  detail TEXT DEFAULT '',
  result TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)";
}  // namespace

// The result never exceeds kMaxDetail, since both cuts can only move so as to drop bytes. For
// 100000 ASCII bytes the head is 4096, the marker 28 and the tail the last 61412, starting at
// 38588: 65536 together.
void BoundDetail(std::string& detail) {
  if (detail.size() <= kMaxDetail) return;
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx.
  const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(detail[i]) & 0xC0) == 0x80; };
  const std::string_view marker = kDetailCutMarker;
  // If a three-byte character starts at 4095, byte 4096 is a continuation, so the head steps back
  // to 4095 and leaves the whole character out. The tail steps forward for the same reason.
  size_t head = kDetailHead;
  while (head > 0 && continuation(head)) --head;
  size_t tail = detail.size() - (kMaxDetail - kDetailHead - marker.size());
  while (tail < detail.size() && continuation(tail)) ++tail;
  detail = detail.substr(0, head) + std::string(marker) + detail.substr(tail);
}

std::string nowCreatedAt() { return utils::LocalTimeText(); }

Status initAuditTables(sqlite3* db) {
  if (db == nullptr) return Fail(verror::ErrUnknown.WrapMsg("初始化审计表失败: db 为空"));
  if (auto s = database::Exec(db, kCreateAuditTable); !s)
    return Fail(verror::ErrUnknown.WrapMsg("创建审计表失败: " + s.error().text()));
  // SQLite adds a NOT NULL column to an existing table only with a non-null default, so this
  // definition carries one although the CREATE TABLE above has none.
  if (auto s = database::EnsureColumn(db, "tbl_audit_log", "result", "TEXT NOT NULL DEFAULT '成功'"); !s)
    return Fail(verror::ErrUnknown.WrapMsg("新增字段失败: " + s.error().text()));
  return {};
}

Status insertAudit(sqlite3* db, const std::string& op, const std::string& module, const std::string& category,
                   const std::string& action, const std::string& target, const std::string& detail,
                   const std::string& result) {
  if (db == nullptr) return Fail(verror::ErrUnknown.WrapMsg("审计日志数据库连接为空"));
  const std::string now = nowCreatedAt();
  // The caller's detail stays as it was; only this copy is cut.
  std::string bounded = detail;
  BoundDetail(bounded);
  auto s = database::Exec(db,
                          "INSERT INTO tbl_audit_log (operator, module, category, action, target, detail, result, "
                          "created_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {op, module, category, action, target, bounded, result, now});
  if (!s) return Fail(verror::ErrUnknown.WrapMsg("插入审计日志失败: " + s.error().text()));
  return {};
}

Status Record(const std::string& dbPath, std::string op, const std::string& module, const std::string& category,
              const std::string& action, const std::string& target, const std::string& detail,
              const std::string& result) {
  if (op.empty()) op = "admin";
  // Target and detail may be empty; these four may not.
  if (module.empty() || category.empty() || action.empty() || result.empty())
    return Fail(verror::ErrParam.WrapMsg("审计日志参数不完整"));
  auto mgr = database::OpenConnection(dbPath, initAuditTables);
  if (!mgr) return Fail(mgr.error());
  auto s = insertAudit(mgr->DB(), op, module, category, action, target, detail, result);
  mgr->Close();
  return s;
}

void RecordBestEffort(const std::string& dbPath, const std::string& op, const std::string& module,
                      const std::string& category, const std::string& action, const std::string& target,
                      const std::string& detail, const std::string& result) {
  if (auto s = Record(dbPath, op, module, category, action, target, detail, result); !s)
    utils::AuditLog().warnf("写入审计日志失败: {} [module={} category={} action={} target={}]", s.error().text(),
                            module, category, action, target);
}

Status RecordAll(const std::string& dbPath, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  // Every row is checked before the database is opened, so one incomplete row refuses the whole
  // batch without a connection.
  for (const auto& r : rows)
    if (r.module.empty() || r.category.empty() || r.action.empty() || r.result.empty())
      return Fail(verror::ErrParam.WrapMsg("审计日志参数不完整"));
  auto mgr = database::OpenConnection(dbPath, initAuditTables);
  if (!mgr) return Fail(mgr.error());
  Status st = [&]() -> Status {
    // IMMEDIATE takes the write lock here rather than at the first insert.
    if (auto s = database::Exec(mgr->DB(), "BEGIN IMMEDIATE"); !s)
      return Fail(verror::ErrUnknown.WrapMsg("插入审计日志失败: " + s.error().text()));
    for (const auto& r : rows)
      if (auto s = insertAudit(mgr->DB(), r.op.empty() ? "admin" : r.op, r.module, r.category, r.action, r.target,
                               r.detail, r.result);
          !s)
        return s;
    if (auto s = database::Exec(mgr->DB(), "COMMIT"); !s)
      return Fail(verror::ErrUnknown.WrapMsg("插入审计日志失败: " + s.error().text()));
    return {};
  }();
  // A failed insert or COMMIT can leave the transaction open, and this ends it. After a failed
  // BEGIN there is nothing to roll back; the result is ignored, so st keeps the first error.
  if (!st) (void)database::Exec(mgr->DB(), "ROLLBACK");
  mgr->Close();
  return st;
}

void RecordAllBestEffort(const std::string& dbPath, const std::vector<Row>& rows) {
  if (auto s = RecordAll(dbPath, rows); !s)
    utils::AuditLog().warnf("写入审计日志失败: {} [{} 行, 第一行 action={} target={}]", s.error().text(), rows.size(),
                            rows.front().action, rows.front().target);
}

}  // namespace vopa::audit
