// Rows of tbl_host and tbl_mapping. One statement per operation; the table
// name is the only text formatted into a statement, every value is bound.
#include <fmt/format.h>

#include <set>

#include "vdisk/internal.h"
#include "database/rowscan.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using database::RowScanner;
using database::Stmt;
using detail::dbError;
using detail::kHostTable;
using detail::kMappingTable;
using detail::queryList;
using detail::queryOne;
using verror::ErrParam;

// fmt::runtime is needed because the statement arrives as a parameter, which fmt cannot check at
// compile time. The text may hold one {} for the table name; a second would throw when the
// statement is built.
std::string hostSQL(const char* format) { return fmt::format(fmt::runtime(format), kHostTable); }
std::string mappingSQL(const char* format) { return fmt::format(fmt::runtime(format), kMappingTable); }

// scanHost reads these columns by position, so a change to the list or its order must be made
// there too. Callers append their WHERE or ORDER BY after the table name has been filled in.
constexpr const char* kSelectHost = "SELECT hostname, iqn, chap_username, chap_password FROM {}";
constexpr const char* kSelectMapping = "SELECT volume_name, hostname, mapped_lun FROM {}";

// The reads are not checked one by one: the scanner's status after the last one decides whether
// the filled Host is returned or dropped.
Result<Host> scanHost(const Stmt& st) {
  Host h;
  RowScanner r(st);
  r.text(0, "hostname", h.Hostname);
  r.text(1, "iqn", h.IQN);
  r.text(2, "chap_username", h.ChapUsername);
  r.text(3, "chap_password", h.ChapPassword);
  if (auto s = r.status(); !s) return Fail(s.error());
  return h;
}

// Goes with the column order of kSelectMapping. Unlike scanJoinedMapping it does not fall back to
// the volume's LUN, so a row without a mapped_lun shows up as such to the caller.
Result<HostVolumeMapping> scanMapping(const Stmt& st) {
  HostVolumeMapping m;
  RowScanner r(st);
  r.text(0, "volume_name", m.VolumeName);
  r.text(1, "hostname", m.Hostname);
  r.integer(2, "mapped_lun", m.MappedLUN);
  if (auto s = r.status(); !s) return Fail(s.error());
  return m;
}

// A mapping row with its volume's LUN and its host's CHAP user, before the
// configuration names the target.
struct JoinedMapping {
  MappingRecord record;
  // Tells a mapping whose host row is gone from one whose host has no CHAP user; chapUser is empty
  // in both cases.
  bool hostThere = false;
  std::string chapUser;
};

// The mapping, volume and host rows in one statement; a volume or host row
// that is not there leaves its columns NULL.
std::string joinedMappingSQL(const char* where) {
  // The LEFT JOINs keep a mapping even when its volume or host row is missing. COALESCE hides that
  // difference for the CHAP user, hence the separate IS NOT NULL column. The where text is glued
  // straight onto the last join condition, so it must begin with a space.
  return fmt::format(
      "SELECT m.volume_name, m.hostname, m.mapped_lun, v.lun, h.hostname IS NOT NULL, COALESCE(h.chap_username, '')"
      " FROM {} m LEFT JOIN {} v ON v.volume_name = m.volume_name LEFT JOIN {} h ON h.hostname = m.hostname{}",
      kMappingTable, detail::kVolumeTable, kHostTable, where);
}

Result<JoinedMapping> scanJoinedMapping(const Stmt& st) {
  JoinedMapping j;
  MappingRecord& m = j.record;
  RowScanner r(st);
  r.text(0, "volume_name", m.VolumeName);
  r.text(1, "hostname", m.Hostname);
  // The first argument is the column's position in joinedMappingSQL, so the reads may come in a
  // different order from the columns. Both numbers must be read before the fall-back below: a row
  // with no mapped_lun and a volume on LUN 5 gets mapped LUN 5.
  r.integer(3, "lun", m.TpgLUN);
  r.integer(2, "mapped_lun", m.MappedLUN);
  if (!m.MappedLUN) m.MappedLUN = m.TpgLUN;  // an older release's row: the volume's LUN
  int64_t there = 0;
  r.integer(4, "host", there);
  j.hostThere = there != 0;
  r.text(5, "chap_username", j.chapUser);
  if (auto s = r.status(); !s) return Fail(s.error());
  return j;
}

// Fills in the target only when the host row exists; otherwise Target keeps its default, as there
// is no CHAP user to derive it from. The explicit move on return is needed because record is a
// member of j, and a member is not moved implicitly.
MappingRecord named(JoinedMapping j, const vconfig::Config& cfg) {
  if (j.hostThere) j.record.Target = HostTarget(cfg, j.chapUser);
  return std::move(j.record);
}

}  // namespace

// The configuration is fetched first because each host's target name is derived from it and is not
// a column of the row.
Result<std::vector<HostRecord>> Manager::ListHostRecords() {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto hosts = listHosts();
  if (!hosts) return Fail(hosts.error());
  std::vector<HostRecord> out;
  out.reserve(hosts->size());
  for (auto& h : *hosts) {
    // Must be computed before the move on the next line: afterwards h.ChapUsername may already
    // have been emptied.
    const std::string target = HostTarget(**cfg, h.ChapUsername);
    out.push_back(HostRecord{std::move(h), target});
  }
  return out;
}

// Passes getHost's error on unchanged, so an unknown host keeps its NotFound kind.
Result<HostRecord> Manager::GetHostRecord(const std::string& hostname) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto h = getHost(hostname);
  if (!h) return Fail(h.error());
  const std::string target = HostTarget(**cfg, h->ChapUsername);
  return HostRecord{std::move(*h), target};
}

// Without a host every mapping is listed. With one, the name is only a filter: a host that does
// not exist matches no rows and is not reported as NotFound.
Result<std::vector<MappingRecord>> Manager::ListMappingRecords(const std::optional<std::string>& host) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto rows = host ? queryList<JoinedMapping>(db, joinedMappingSQL(" WHERE m.hostname = ? ORDER BY m.hostname, m.volume_name"),
                                              {*host}, scanJoinedMapping, "映射")
                   : queryList<JoinedMapping>(db, joinedMappingSQL(" ORDER BY m.hostname, m.volume_name"), {},
                                              scanJoinedMapping, "映射");
  if (!rows) return Fail(rows.error());
  std::vector<MappingRecord> out;
  out.reserve(rows->size());
  for (auto& j : *rows) out.push_back(named(std::move(j), **cfg));
  return out;
}

// Has three outcomes: an error, an empty optional when the volume is not mapped, or the record. An
// unmapped volume is therefore not a failure here, while deleteMapping does treat it as one.
Result<std::optional<MappingRecord>> Manager::GetMappingRecord(const std::string& volumeName) {
  if (volumeName.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto j = queryOne<JoinedMapping>(db, joinedMappingSQL(" WHERE m.volume_name = ?"), volumeName, scanJoinedMapping);
  if (!j) return Fail(dbError("查询映射失败: ", j.error()));
  // The outer test above was for a failed query; this inner one is for a query that ran and
  // matched no row.
  if (!*j) return std::optional<MappingRecord>();
  return std::optional<MappingRecord>(named(std::move(**j), **cfg));
}

// Does not look for an existing host first. If the database refuses the row, the caller gets a
// database error and not a parameter error.
Status Manager::insertHost(const std::string& hostname, const std::string& iqn, const std::string& chapUser,
                                const std::string& chapPassword) {
  auto s = database::Exec(db, hostSQL("INSERT INTO {} (hostname, iqn, chap_username, chap_password) VALUES (?, ?, ?, ?)"),
                          {hostname, iqn, chapUser, chapPassword});
  if (!s) return Fail(dbError("插入主机记录失败: ", s.error()));
  return {};
}

// A missing host is an empty optional, not an error, so callers can ask whether a name exists.
// getHost builds on this and turns the empty case into NotFound.
Result<std::optional<Host>> Manager::findHost(const std::string& hostname) {
  auto h = queryOne<Host>(db, hostSQL(kSelectHost) + " WHERE hostname = ?", hostname, scanHost);
  if (!h) return Fail(dbError("查询主机失败: ", h.error()));
  return h;
}

// For callers that need the host to exist: the result is either a Host or an error, with no empty
// case left to check.
Result<Host> Manager::getHost(const std::string& hostname) {
  auto h = findHost(hostname);
  if (!h) return Fail(h.error());
  if (!*h) return Fail(ErrParam.WrapMsg(fmt::format("主机 {} 不存在", hostname)).As(verror::Kind::NotFound));
  return std::move(**h);
}

Result<std::optional<Host>> Manager::getHostByIQN(const std::string& iqn) {
  // iSCSI names are case-insensitive (the target stores them lower-cased):
  // two spellings are one initiator.
  auto h = queryOne<Host>(db, hostSQL(kSelectHost) + " WHERE iqn = ? COLLATE NOCASE LIMIT 1", iqn, scanHost);
  if (!h) return Fail(dbError("按IQN查询主机失败: ", h.error()));
  return h;
}

Result<std::vector<Host>> Manager::listHosts() {
  return queryList<Host>(db, hostSQL(kSelectHost) + " ORDER BY hostname", {}, scanHost, "主机");
}

// The change count doubles as the existence check, which saves a query beforehand. The statement
// names only the host table; a mapping left without its host row is still listed by
// joinedMappingSQL, with hostThere false.
Status Manager::deleteHost(const std::string& hostname) {
  auto n = database::ExecChanges(db, hostSQL("DELETE FROM {} WHERE hostname = ?"), {hostname});
  if (!n) return Fail(dbError("删除主机记录失败: ", n.error()));
  if (*n == 0) return Fail(ErrParam.WrapMsg(fmt::format("主机 {} 不存在", hostname)).As(verror::Kind::NotFound));
  return {};
}

// Writes empty strings, not NULL, into both CHAP columns. SQLite counts a matched row as changed
// even if its values stay the same, so clearing a host that has no CHAP user succeeds, and zero
// means that there is no such host.
Status Manager::clearChap(const std::string& hostname) {
  auto n = database::ExecChanges(
      db,
      hostSQL("UPDATE {} SET chap_username = '', chap_password = '', updated_at = CURRENT_TIMESTAMP WHERE hostname = ?"),
      {hostname});
  if (!n) return Fail(dbError("更新主机记录失败: ", n.error()));
  if (*n == 0) return Fail(ErrParam.WrapMsg(fmt::format("主机 {} 不存在", hostname)).As(verror::Kind::NotFound));
  return {};
}

// The choice is made on whether a number was given, not on its value, so mapped LUN 0 is stored as
// 0 and not left NULL.
Status Manager::insertMapping(const std::string& volumeName, const std::string& hostname,
                                   std::optional<int64_t> mappedLun) {
  // A row without a number leaves the column NULL, as older releases did.
  auto s = mappedLun ? database::Exec(db, mappingSQL("INSERT INTO {} (volume_name, hostname, mapped_lun) VALUES (?, ?, ?)"),
                                      {volumeName, hostname, *mappedLun})
                     : database::Exec(db, mappingSQL("INSERT INTO {} (volume_name, hostname) VALUES (?, ?)"),
                                      {volumeName, hostname});
  if (!s) return Fail(dbError("插入映射记录失败: ", s.error()));
  return {};
}

// Returns the stored row alone, without the joins of GetMappingRecord, and an empty optional when
// the volume has no mapping.
Result<std::optional<HostVolumeMapping>> Manager::getMappingByVolume(const std::string& volumeName) {
  auto m = queryOne<HostVolumeMapping>(db, mappingSQL(kSelectMapping) + " WHERE volume_name = ?", volumeName,
                                       scanMapping);
  if (!m) return Fail(dbError("查询映射失败: ", m.error()));
  return m;
}

Result<std::vector<HostVolumeMapping>> Manager::getMappingsByHost(const std::string& hostname) {
  return queryList<HostVolumeMapping>(db, mappingSQL(kSelectMapping) + " WHERE hostname = ? ORDER BY volume_name",
                                      {hostname}, scanMapping, "映射");
}

Result<std::vector<HostVolumeMapping>> Manager::listMappings() {
  return queryList<HostVolumeMapping>(db, mappingSQL(kSelectMapping) + " ORDER BY hostname, volume_name", {},
                                      scanMapping, "映射");
}

// A mapping is identified by its volume alone, so the row goes whichever host it names. Deleting
// one that is not there is reported as NotFound.
Status Manager::deleteMapping(const std::string& volumeName) {
  auto n = database::ExecChanges(db, mappingSQL("DELETE FROM {} WHERE volume_name = ?"), {volumeName});
  if (!n) return Fail(dbError("删除映射记录失败: ", n.error()));
  if (*n == 0) return Fail(ErrParam.WrapMsg(fmt::format("映射关系 {} 不存在", volumeName)).As(verror::Kind::NotFound));
  return {};
}

// Collects the mapped LUN numbers the host already uses, leaving out exceptVolume so that a volume
// does not collide with its own row. A row without a number counts with its volume's LUN, as in
// scanJoinedMapping. With volume a on LUN 3 without a number and volume b mapped as 7, the result
// is {3, 7}, or {3} when b is excepted. The inner join drops mappings whose volume row is gone.
Result<std::set<int64_t>> Manager::mappedLunsOfHost(const std::string& hostname,
                                                         const std::string& exceptVolume) {
  const std::string sql = fmt::format(
      "SELECT COALESCE(m.mapped_lun, v.lun) AS n FROM {} m JOIN {} v ON v.volume_name = m.volume_name"
      " WHERE m.hostname = ? AND m.volume_name <> ?",
      kMappingTable, detail::kVolumeTable);
  auto ns = database::QueryList(db, sql, {hostname, exceptVolume}, database::IntegerColumn("n"), "映射");
  if (!ns) return Fail(ns.error());
  return std::set<int64_t>(ns->begin(), ns->end());
}

}  // namespace vopa::vdisk
