/*
 * Reads the audit table back as filtered pages, newest row first. List opens a connection with
 * initAuditTables as its setup step and hands it to listWithDB, which checks the paging values and
 * gets its condition from buildWhere. That one condition, with its bound values, drives both the
 * count of matching rows and the page itself. Time bounds pass through normalizeTime first,
 * because created_at is compared as text.
 */
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "audit/audit.h"
#include "database/rowscan.h"
#include "utils/text.h"

namespace vopa::audit {
namespace {

using utils::TrimSpace;

// The month is checked before it indexes the table. 2024-02-29 passes (28 + 1), while 1900-02-29
// fails: 1900 divides by 100 but not by 400.
bool validDate(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = days[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

}  // namespace

// Text comparison matches time order only when every part has a fixed width, so "2024-03-05
// 7:08:09.5" comes out as "2024-03-05 07:08:09": the hour is padded and the fraction dropped.
vopa::Result<std::string> normalizeTime(const std::string& text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return std::string();
  static const RE2 withTime(R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2})(?:\.\d+)?)");
  static const RE2 dateOnly(R"((\d{4})-(\d{2})-(\d{2}))");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool ok = RE2::FullMatch(t, withTime, &y, &mo, &d, &h, &mi, &s);
  if (!ok) {
    // A bare date means 00:00:00 of that day, whatever the failed first match left in these
    // variables.
    h = mi = s = 0;
    ok = RE2::FullMatch(t, dateOnly, &y, &mo, &d);
  }
  if (!ok || !validDate(y, mo, d) || h > 23 || mi > 59 || s > 59)
    return Fail(verror::ErrParam.WrapMsg(
        fmt::format("时间格式错误: {} (支持 2006-01-02 或 2006-01-02 15:04:05)", t)));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, mo, d, h, mi, s);
}

// Conditions and values are pushed together, so the nth placeholder meets the nth value; blank
// fields add neither. Only fixed column names enter the SQL text. Module "host" with Keyword "v1"
// gives " WHERE module = ? AND (target LIKE ? OR detail LIKE ?)" and the values host, %v1%, %v1%.
vopa::Result<std::pair<std::string, std::vector<database::Value>>> buildWhere(const ListQuery& q) {
  std::vector<std::string> conds;
  std::vector<database::Value> args;
  const std::pair<const char*, const std::string*> exact[] = {
      {"operator", &q.Operator}, {"module", &q.Module}, {"category", &q.Category},
      {"action", &q.Action},     {"result", &q.Result}, {"target", &q.Target}};
  for (const auto& [col, val] : exact) {
    std::string v = TrimSpace(*val);
    if (v.empty()) continue;
    conds.push_back(fmt::format("{} = ?", col));
    args.emplace_back(v);
  }
  if (std::string kw = TrimSpace(q.Keyword); !kw.empty()) {
    conds.emplace_back("(target LIKE ? OR detail LIKE ?)");
    args.emplace_back("%" + kw + "%");
    args.emplace_back("%" + kw + "%");
  }
  auto start = normalizeTime(q.StartTime);
  if (!start) return Fail(start.error());
  auto end = normalizeTime(q.EndTime);
  if (!end) return Fail(end.error());
  if (!start->empty()) {
    conds.emplace_back("created_at >= ?");
    args.emplace_back(*start);
  }
  if (!end->empty()) {
    conds.emplace_back("created_at <= ?");
    args.emplace_back(*end);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return std::make_pair(where, args);
}

vopa::Result<ListResult> listWithDB(sqlite3* db, const ListQuery& q) {
  if (db == nullptr) return Fail(verror::ErrUnknown.WrapMsg("审计日志数据库连接为空"));
  if (q.Page < 1) return Fail(verror::ErrParam.WrapMsg("页码不能小于1"));
  // This lower bound must come before the overflow check below, which divides by PageSize.
  if (q.PageSize < 1) return Fail(verror::ErrParam.WrapMsg("每页条数不能小于1"));
  if (q.PageSize > 200) return Fail(verror::ErrParam.WrapMsg("每页条数不能大于200"));
  // The offset PageSize × (Page − 1) must stay a 64-bit number.
  if (q.Page - 1 > INT64_MAX / q.PageSize) return Fail(verror::ErrParam.WrapMsg("页码过大"));
  auto where = buildWhere(q);
  if (!where) return Fail(where.error());
  auto& [cond, args] = *where;

  ListResult res;
  {
    // Counted without LIMIT, so Total covers every matching row, not just the page.
    auto st = database::Stmt::Prepare(db, "SELECT COUNT(1) FROM tbl_audit_log" + cond);
    if (!st) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志总数失败: " + st.error().text()));
    if (auto b = st->BindAll(args); !b) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志总数失败: " + b.error().text()));
    auto row = st->Step();
    if (!row) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志总数失败: " + row.error().text()));
    res.Total = *row ? st->Int(0) : 0;
  }
  auto st = database::Stmt::Prepare(
      db, "\nSELECT id, operator, module, category, action, target, detail, result, created_at\nFROM tbl_audit_log" +
              cond + "\nORDER BY id DESC\nLIMIT ? OFFSET ?");
  if (!st) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志失败: " + st.error().text()));
  // These two belong to the page query alone, so they are added after the count has bound args.
  // Page 3 of 20 rows gives LIMIT 20 OFFSET 40.
  args.emplace_back(q.PageSize);
  args.emplace_back(q.PageSize * (q.Page - 1));
  if (auto b = st->BindAll(args); !b) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志失败: " + b.error().text()));
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(verror::ErrUnknown.WrapMsg("查询审计日志失败: " + row.error().text()));
    if (!*row) break;
    Log l;
    // The indexes follow the SELECT's column order, so change both together; status() is checked
    // once after all nine reads.
    database::RowScanner r(*st);
    r.integer(0, "id", l.ID);
    r.text(1, "operator", l.Operator);
    r.text(2, "module", l.Module);
    r.text(3, "category", l.Category);
    r.text(4, "action", l.Action);
    r.text(5, "target", l.Target);
    r.text(6, "detail", l.Detail);
    r.text(7, "result", l.Result);
    r.text(8, "created_at", l.CreatedAt);
    if (auto s = r.status(); !s) return Fail(verror::ErrUnknown.WrapMsg("解析审计日志失败: " + s.error().text()));
    res.Items.push_back(std::move(l));
  }
  return res;
}

vopa::Result<ListResult> List(const std::string& dbPath, const ListQuery& q) {
  auto mgr = database::OpenConnection(dbPath, initAuditTables);
  if (!mgr) return Fail(mgr.error());
  auto res = listWithDB(mgr->DB(), q);
  mgr->Close();
  return res;
}

}  // namespace vopa::audit
