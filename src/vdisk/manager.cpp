// The block-volume manager: its connection, the three tables, the volume rows,
// the LUN allocator, and the target a host's ACL lives in.
#include <fmt/format.h>

#include <set>

#include "vconfig/config.h"
#include "vdisk/algorithm.h"
#include "vdisk/internal.h"
#include "database/rowscan.h"
#include "vdisk/targetshell.h"
#include "vdisk/tables.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using database::RowScanner;
using database::Stmt;
using detail::dbError;
using detail::kHostTable;
using detail::kMappingTable;
using detail::kVolumeTable;
using detail::queryList;
using detail::queryOne;
using verror::ErrParam;

// The algorithm's name as the operator gave it: two names can share one
// cipher, so the cipher alone cannot tell which was asked for.
constexpr const char* kAlgorithmNameColumn = "algorithm_name";
// SQLite adds a NOT NULL column to an existing table only with a non-null default, so the default
// must stay. The same text serves CREATE TABLE and EnsureColumn, which keeps new and upgraded
// tables alike.
constexpr const char* kAlgorithmNameDefinition = "TEXT NOT NULL DEFAULT ''";

// IF NOT EXISTS leaves an existing table as it is, so a column added to this statement later also
// needs its own EnsureColumn call to reach databases already in use.
Status createTable(sqlite3* db) {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      " volume_name TEXT PRIMARY KEY,"
      " lun INTEGER NOT NULL,"
      " device TEXT NOT NULL,"
      " key TEXT NOT NULL,"
      " size INTEGER NOT NULL,"
      " algorithm TEXT NOT NULL DEFAULT '{}',"
      " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " {} {})",
      kVolumeTable, kLegacyCipher, kAlgorithmNameColumn, kAlgorithmNameDefinition);
  if (auto s = database::Exec(db, sql); !s) return Fail(dbError("创建表失败: ", s.error()));
  // Databases of older releases lack the name; their rows keep it empty.
  if (auto s = database::EnsureColumn(db, kVolumeTable, kAlgorithmNameColumn, kAlgorithmNameDefinition); !s)
    return Fail(dbError("新增字段失败: ", s.error()));
  return {};
}

Status createHostTable(sqlite3* db) {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      " hostname TEXT PRIMARY KEY,"
      " iqn TEXT NOT NULL,"
      " chap_username TEXT,"
      " chap_password TEXT,"
      " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
      kHostTable);
  if (auto s = database::Exec(db, sql); !s) return Fail(dbError("创建主机表失败: ", s.error()));
  // The index is not unique: the schema lets two host rows carry the same IQN.
  if (auto s = database::Exec(db, fmt::format("CREATE INDEX IF NOT EXISTS idx_{}_iqn ON {}(iqn)", kHostTable, kHostTable));
      !s)
    return Fail(dbError("创建主机表索引失败: ", s.error()));
  return {};
}

// The mapped LUN the host sees the volume as; NULL in rows of older
// releases, which used the volume's LUN.
constexpr const char* kMappedLunColumn = "mapped_lun";
// Nullable and without a default, so a row that never recorded a mapped LUN stays distinguishable
// from one that recorded 0.
constexpr const char* kMappedLunDefinition = "INTEGER";

// volume_name as primary key limits a volume to one mapping, while a host may appear in many rows.
// SQLite carries out the cascades only on a connection where foreign key enforcement is on.
Status createMappingTable(sqlite3* db) {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      " volume_name TEXT PRIMARY KEY,"
      " hostname TEXT NOT NULL,"
      " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " {} {},"
      " FOREIGN KEY (volume_name) REFERENCES {}(volume_name) ON DELETE CASCADE,"
      " FOREIGN KEY (hostname) REFERENCES {}(hostname) ON DELETE CASCADE)",
      kMappingTable, kMappedLunColumn, kMappedLunDefinition, kVolumeTable, kHostTable);
  if (auto s = database::Exec(db, sql); !s) return Fail(dbError("创建映射表失败: ", s.error()));
  if (auto s = database::EnsureColumn(db, kMappingTable, kMappedLunColumn, kMappedLunDefinition); !s)
    return Fail(dbError("新增字段失败: ", s.error()));
  return {};
}

// This order is a contract: scanVolume reads the columns by position and insertVolume binds its
// values in the same sequence. A new column has to be added in all of these places, in the
// key-less list below and as one more placeholder in the INSERT.
const std::string& volumeColumns() {
  static const std::string cols = "volume_name, lun, device, key, size, algorithm, algorithm_name";
  return cols;
}

// The same columns for a SELECT; an omitted key reads as empty text.
const std::string& selectedVolumeColumns(Keys keys) {
  // The empty literal holds the key's place, so size stays at position 4 and scanVolume works for
  // both lists, while the stored key is not read from the table.
  static const std::string withoutKey = "volume_name, lun, device, '' AS key, size, algorithm, algorithm_name";
  return keys == Keys::Read ? volumeColumns() : withoutKey;
}

// Positions follow volumeColumns. The scanner's status is asked once, after the last column, and a
// failure there returns the error instead of a partly filled volume.
Result<EncryptedVolume> scanVolume(const Stmt& st) {
  EncryptedVolume v;
  RowScanner r(st);
  r.text(0, "volume_name", v.VolumeName);
  r.integer(1, "lun", v.LUN);
  r.text(2, "device", v.Device);
  r.text(3, "key", v.Key);
  r.integer(4, "size", v.Size);
  r.text(5, "algorithm", v.Algorithm);
  r.text(6, "algorithm_name", v.AlgorithmName);
  if (auto s = r.status(); !s) return Fail(s.error());
  return v;
}

// One optional row of tbl_volume; the callers decide what a missing row means.
Result<std::optional<EncryptedVolume>> queryOneVolume(sqlite3* db, const std::string& where, const std::string& value,
                                                      Keys keys = Keys::Omitted) {
  return queryOne<EncryptedVolume>(
      db, fmt::format("SELECT {} FROM {} WHERE {} = ?", selectedVolumeColumns(keys), kVolumeTable, where), value,
      scanVolume);
}

}  // namespace

// The mapping table comes last because its foreign keys name the other two. The first failure ends
// the sequence; running it again on a complete database changes nothing, as the tables and the
// index are created only if missing.
Status initVdiskTables(sqlite3* db) {
  if (auto s = createTable(db); !s) return s;
  if (auto s = createHostTable(db); !s) return s;
  return createMappingTable(db);
}

// Opens by path alone, without a configuration, and so leaves the shell timeout untouched;
// config() applies it when an operation first asks for the settings.
Result<Manager> NewVdiskManagerAt(const std::string& path) {
  Manager m;
  if (auto st = m.open(path, initVdiskTables); !st) return Fail(st.error());
  return m;
}

// The timeout is set only once the database is open, so a failed open leaves the earlier value in
// force.
Result<Manager> NewVdiskManager(const vconfig::Config& cfg) {
  Manager m;
  if (auto st = m.open(cfg.DBPath(), initVdiskTables, &cfg); !st) return Fail(st.error());
  SetShellTimeout(std::chrono::seconds(cfg.ISCSI.TargetcliTimeout));
  return m;
}

// Applies the timeout on each successful call, so a Manager opened by path gets it too.
// CreateMapping and RemoveMapping call this before their first targetcli run.
Result<const vconfig::Config*> Manager::config() {
  auto cfg = Store::config();
  if (!cfg) return Fail(detail::configError(cfg.error()));
  SetShellTimeout(std::chrono::seconds((*cfg)->ISCSI.TargetcliTimeout));
  return cfg;
}

// A host without a CHAP user lives in the open target, any other in the CHAP target. The choice is
// computed from the host's row each time, so a changed CHAP user also changes where its ACL is
// looked for.
std::string HostTarget(const std::string& chapUser, const std::string& openTarget, const std::string& chapTarget) {
  return chapUser.empty() ? openTarget : chapTarget;
}

std::string HostTarget(const vconfig::Config& cfg, const std::string& chapUser) {
  return HostTarget(chapUser, cfg.ISCSI.TargetName, cfg.ISCSI.ChapTargetName);
}

Result<std::vector<EncryptedVolume>> Manager::ListVolumes(Keys keys) { return listVolumes(keys); }
// Takes no Keys argument, so the default of getVolume applies; code that needs the key asks for
// Keys::Read itself, as CreateMapping does.
Result<EncryptedVolume> Manager::GetVolume(const std::string& name) { return getVolume(name); }
Result<Host> Manager::GetHost(const std::string& hostname) { return getHost(hostname); }
Result<std::vector<Host>> Manager::ListHosts() { return listHosts(); }

// The seven values are bound in the order of volumeColumns, and the two timestamps come from the
// table's defaults. A second row with the same name fails on the primary key; the table sets no
// such limit on lun or device.
Status Manager::insertVolume(const EncryptedVolume& v) {
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kVolumeTable, volumeColumns());
  if (auto s = database::Exec(db, sql, {v.VolumeName, v.LUN, v.Device, v.Key, v.Size, v.Algorithm, v.AlgorithmName});
      !s)
    return Fail(dbError("插入加密卷记录失败: ", s.error()));
  return {};
}

// Separates a failed query from a missing row: the first is a database error, the second a
// parameter error of kind NotFound, so callers can tell them apart.
Result<EncryptedVolume> Manager::getVolume(const std::string& name, Keys keys) {
  auto v = queryOneVolume(db, "volume_name", name, keys);
  if (!v) return Fail(dbError("查询加密卷失败: ", v.error()));
  if (!*v) return Fail(ErrParam.WrapMsg(fmt::format("加密卷 {} 不存在", name)).As(verror::Kind::NotFound));
  return std::move(**v);
}

// Here a missing row is an empty optional and not an error, unlike in getVolume. The key is not
// requested, so Key is empty in the result.
Result<std::optional<EncryptedVolume>> Manager::getVolumeByDevice(const std::string& device) {
  auto v = queryOneVolume(db, "device", device);
  if (!v) return Fail(dbError("查询设备失败: ", v.error()));
  return v;
}

Result<std::vector<EncryptedVolume>> Manager::listVolumes(Keys keys) {
  return queryList<EncryptedVolume>(
      db, fmt::format("SELECT {} FROM {} ORDER BY volume_name", selectedVolumeColumns(keys), kVolumeTable), {},
      scanVolume, "加密卷");
}

// The number of changed rows tells a real delete from a name that had no row, which becomes
// NotFound. With foreign keys enforced, the volume's mapping row goes with it.
Status Manager::deleteVolume(const std::string& name) {
  auto n = database::ExecChanges(db, fmt::format("DELETE FROM {} WHERE volume_name = ?", kVolumeTable), {name});
  if (!n) return Fail(dbError("删除加密卷记录失败: ", n.error()));
  if (*n == 0) return Fail(ErrParam.WrapMsg(fmt::format("加密卷 {} 不存在", name)).As(verror::Kind::NotFound));
  return {};
}

// Returns the lowest number free in both the table and alsoTaken, so the number of a deleted
// volume is given out again. Nothing is reserved: the number counts as used only once a row holds
// it.
Result<int64_t> Manager::generateLUNID(const std::set<int64_t>& alsoTaken) {
  auto luns = database::QueryList(db, fmt::format("SELECT lun FROM {} ORDER BY lun", kVolumeTable), {},
                                  database::IntegerColumn("lun"), "LUN");
  if (!luns) return Fail(luns.error());
  std::set<int64_t> used(luns->begin(), luns->end());
  // Numbers without a row may still name a device or backstore that an
  // interrupted run left: those are skipped as well.
  used.insert(alsoTaken.begin(), alsoTaken.end());
  // Counting starts at 1, so 0 is never handed out, and kMaxTpgLun itself is still allowed. With
  // rows 1, 2 and 4 and alsoTaken holding 3, the result is 5.
  for (int64_t n = 1; n <= kMaxTpgLun; ++n)
    if (!used.contains(n)) return n;
  // The target takes no TPG LUN above rtslib's limit.
  return Fail(ErrParam.WrapMsg(fmt::format("LUN 编号 1 至 {} 均已占用，无法再创建加密卷", kMaxTpgLun))
                  .As(verror::Kind::Conflict));
}

}  // namespace vopa::vdisk
