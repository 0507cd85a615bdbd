// The block-volume store: schema, volume rows, LUN allocation, host and
// mapping rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "row_manager.h"
#include "test_support.h"
#include "vdisk/tables.h"
#include "vdisk/vdisk.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::testing::ScopedEnv;
using vopa::testing::TempDir;
using vopa::testing::WriteFile;

namespace {

// Each test gets a manager opened on a new database file in its own temporary directory; opening
// it creates the tables. Tests then call the row methods directly, or run raw SQL through exec to
// make states those methods would not produce. A test that closes the manager itself must put an
// open one back or leave it closable, since TearDown expects Close to succeed.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewVdiskManagerAt(dir / "vopa.db");
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
  }
  void TearDown() override { ASSERT_TRUE(mgr.Close()); }

  // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
  // carries on.
  void exec(const std::string& sql) { ASSERT_TRUE(database::Exec(mgr.DB(), sql)) << sql; }

  // The volume itself does not matter to these tests, only its row.
  void addVolume(const std::string& name, int64_t lun, const std::string& device = "") {
    // Without a device the path is made from the name, so "beta" gets /dev/beta and volumes with
    // different names never share a device. The algorithm name is not given and keeps its default.
    EncryptedVolume v{name, lun, device.empty() ? "/dev/" + name : device, "00ff", 10, "zorp-yumo-plain64"};
    ASSERT_TRUE(mgr.insertVolume(v));
  }

  // One string for each schema object, sorted by name, so two snapshots can be compared whole.
  std::vector<std::string> schema() {
    std::vector<std::string> out;
    auto st = database::Stmt::Prepare(mgr.DB(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(st);
    while (*st->Step()) out.push_back(st->Text(0) + " " + st->Text(1) + " " + st->Text(2));
    return out;
  }

  // Declared before the manager so that it is destroyed after it: the directory outlives the open
  // database.
  TempDir dir;
  vopa::vdisk::testing::RowManager mgr;
};

TEST_F(Store, TablesColumnsAndIndexAsDeclared) {
  auto columns = [&](const std::string& table) {
    std::vector<std::string> out;
    auto st = database::Stmt::Prepare(mgr.DB(), "PRAGMA table_info(" + table + ")");
    while (*st->Step())
      out.push_back(st->Text(1) + " " + st->Text(2) + (st->Int(3) ? " NOTNULL" : "") +
                    (st->IsNull(4) ? "" : " DEFAULT " + st->Text(4)) + (st->Int(5) ? " PK" : ""));
    return out;
  };
  // Order counts in this comparison. algorithm_name stands after the timestamps, which is also
  // where SQLite puts a column added to an existing table; mapped_lun below does the same.
  EXPECT_EQ(columns("tbl_volume"),
            (std::vector<std::string>{"volume_name TEXT PK", "lun INTEGER NOTNULL", "device TEXT NOTNULL",
                                      "key TEXT NOTNULL", "size INTEGER NOTNULL",
                                      "algorithm TEXT NOTNULL DEFAULT 'aes-xts-plain64'",
                                      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                      "algorithm_name TEXT NOTNULL DEFAULT ''"}));
  EXPECT_EQ(columns("tbl_host"),
            (std::vector<std::string>{"hostname TEXT PK", "iqn TEXT NOTNULL", "chap_username TEXT", "chap_password TEXT",
                                      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"}));
  EXPECT_EQ(columns("tbl_mapping"),
            (std::vector<std::string>{"volume_name TEXT PK", "hostname TEXT NOTNULL",
                                      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP", "mapped_lun INTEGER"}));

  {
    // Each entry reads as parent table, parent column, own column and the action on delete. The
    // enclosing block ends both statements before the database is closed further down.
    auto fks = database::Stmt::Prepare(mgr.DB(), "PRAGMA foreign_key_list(tbl_mapping)");
    std::vector<std::string> fk;
    while (*fks->Step()) fk.push_back(fks->Text(2) + "(" + fks->Text(4) + ") " + fks->Text(3) + " " + fks->Text(6));
    EXPECT_EQ(fk.size(), 2u);
    // Looked up by value, so the order in which SQLite reports the two keys does not matter.
    EXPECT_NE(std::find(fk.begin(), fk.end(), "tbl_volume(volume_name) volume_name CASCADE"), fk.end());
    EXPECT_NE(std::find(fk.begin(), fk.end(), "tbl_host(hostname) hostname CASCADE"), fk.end());

    auto idx = database::Stmt::Prepare(mgr.DB(), "PRAGMA index_list(tbl_host)");
    std::vector<std::string> indexes;
    while (*idx->Step()) indexes.push_back(idx->Text(1) + (idx->Int(2) ? " unique" : ""));
    // The index on iqn is not unique, so the schema alone does not stop two hosts from having the
    // same initiator name. The second index is the one SQLite makes for the text primary key.
    EXPECT_EQ(indexes, (std::vector<std::string>{"idx_tbl_host_iqn", "sqlite_autoindex_tbl_host_1 unique"}));
  }

  // Re-opening an existing database changes nothing, rows included.
  addVolume("keep", 1);
  // Taken after the row is added and before closing, so the comparison below covers just the
  // effect of opening again.
  auto before = schema();
  ASSERT_TRUE(mgr.Close());
  auto again = NewVdiskManagerAt(dir / "vopa.db");
  ASSERT_TRUE(again);
  // The reopened manager replaces the closed one, which also gives TearDown something to close.
  mgr = std::move(*again);
  EXPECT_EQ(schema(), before);
  EXPECT_TRUE(mgr.getVolume("keep"));
}

// No fixture here: the old table has to be in the file before the manager opens it for the first
// time.
TEST(StoreUpgrade, AnOlderVolumeTableGainsTheAlgorithmNameAndKeepsItsRows) {
  TempDir dir;
  {
    // The inner scope drops this connection before the manager opens the same file.
    auto m = database::OpenConnection(dir / "v.db");
    ASSERT_TRUE(m);
    ASSERT_TRUE(database::Exec(m->DB(),
                               "CREATE TABLE tbl_volume (volume_name TEXT PRIMARY KEY, lun INTEGER NOT NULL, device TEXT "
                               "NOT NULL, key TEXT NOT NULL, size INTEGER NOT NULL, algorithm TEXT NOT NULL DEFAULT "
                               "'aes-xts-plain64', created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME "
                               "DEFAULT CURRENT_TIMESTAMP)"));
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) "
                                        "VALUES ('old', 3, '/dev/sdb', 'ab', 1, 'zorp-yumo-plain64')"));
  }
  auto m = NewVdiskManagerAt(dir / "v.db");
  ASSERT_TRUE(m) << m.error().text();
  vopa::vdisk::testing::RowManager rows = std::move(*m);
  auto old = rows.GetVolume("old");
  ASSERT_TRUE(old) << old.error().text();
  // The stored cipher differs from the column's default, so this also shows that the upgrade did
  // not reset it.
  EXPECT_EQ(old->Algorithm, "zorp-yumo-plain64");
  // A row from before the column existed reads as an empty name, not as a failed scan.
  EXPECT_EQ(old->AlgorithmName, "");

  // A new row keeps the name it was made with, beside its cipher.
  ASSERT_TRUE(rows.insertVolume({"new", 4, "/dev/sdc", "cd", 1, "zorp-yumo-plain64", "hwac"}));
  auto made = rows.GetVolume("new");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->AlgorithmName, "hwac");
  EXPECT_TRUE(rows.Close());
}

// A mapping table of a release that mapped every volume under its own LUN:
// the column is added when the database is opened, and its rows, without a
// number, keep meaning the volume's LUN (to a listing and to the numbers a
// new mapping of the host must avoid).
TEST(StoreUpgrade, AnOlderMappingTableGainsTheMappedLunAndItsRowsMeanTheVolumesLun) {
  TempDir dir;
  {
    auto m = database::OpenConnection(dir / "v.db");
    ASSERT_TRUE(m);
    // The current tables are made first and only the mapping table is swapped for its old form, so
    // the opening below has just that one to upgrade.
    ASSERT_TRUE(initVdiskTables(m->DB()));
    ASSERT_TRUE(database::Exec(m->DB(), "DROP TABLE tbl_mapping"));
    ASSERT_TRUE(database::Exec(m->DB(),
                               "CREATE TABLE tbl_mapping (volume_name TEXT PRIMARY KEY, hostname TEXT NOT NULL, "
                               "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
                               "CURRENT_TIMESTAMP, FOREIGN KEY (volume_name) REFERENCES tbl_volume(volume_name) ON "
                               "DELETE CASCADE, FOREIGN KEY (hostname) REFERENCES tbl_host(hostname) ON DELETE CASCADE)"));
    // LUN 300 is far from the number "new" is mapped under later, so mixing up the two would show
    // in the sets below.
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO tbl_volume (volume_name, lun, device, key, size) "
                                        "VALUES ('old', 3, '/dev/sdb', 'ab', 1), ('new', 300, '/dev/sdc', 'cd', 1)"));
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO tbl_host (hostname, iqn) VALUES ('h', 'iqn.2024-01.com.example:h')"));
    ASSERT_TRUE(database::Exec(m->DB(), "INSERT INTO tbl_mapping (volume_name, hostname) VALUES ('old', 'h')"));
  }
  auto m = NewVdiskManagerAt(dir / "v.db");
  ASSERT_TRUE(m) << m.error().text();
  vopa::vdisk::testing::RowManager rows = std::move(*m);
  auto old = rows.getMappingByVolume("old");
  // The first test is for the query, the second for the row; the message tells which of them
  // failed.
  ASSERT_TRUE(old && *old) << (old ? "no row" : old.error().text());
  EXPECT_EQ((*old)->MappedLUN, std::nullopt);
  // The argument is the volume's LUN, used because the row has no number of its own.
  EXPECT_EQ((*old)->mappedLun(3), 3);

  ASSERT_TRUE(rows.insertMapping("new", "h", 0));
  auto all = rows.listMappings();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Both mappings belong to host h, so the volume name decides the order and "new" comes before
  // "old".
  EXPECT_EQ((*all)[0].VolumeName, "new");
  EXPECT_EQ((*all)[0].MappedLUN, std::optional<int64_t>(0));
  // The second argument names a volume whose mapping is left out; an empty one leaves out none.
  // The result has 0 from the row of "new" and 3 from the volume LUN of "old", whose row has no
  // number.
  auto taken = rows.mappedLunsOfHost("h", "");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, (std::set<int64_t>{0, 3}));
  // The mapping asked about is not in its own way.
  EXPECT_EQ(*rows.mappedLunsOfHost("h", "new"), (std::set<int64_t>{3}));
  EXPECT_TRUE(rows.Close());

  // Opened again, nothing changes.
  auto again = NewVdiskManagerAt(dir / "v.db");
  // The column is there by now, so the upgrade must notice that and not add it again, which SQLite
  // would refuse.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Close());
}

TEST_F(Store, ATableThatCannotBeCreatedAbortsTheOpening) {
  // An older host table without the iqn column: the index step fails.
  TempDir other;
  {
    auto m = database::OpenConnection(other / "x.db");
    ASSERT_TRUE(m);
    // The existing table is left as it is when the manager opens the file, so the missing column
    // first matters when the index on it is made.
    ASSERT_TRUE(database::Exec(m->DB(), "CREATE TABLE tbl_host (hostname TEXT)"));
  }
  auto r = NewVdiskManagerAt(other / "x.db");
  // The caller gets an error naming the failed step, not a manager with half its tables.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "出现未知错误,创建主机表索引失败: no such column: iqn");
}

TEST(StoreOpen, NewVdiskManagerUsesConfiguredPathAndCreatesItsDirectory) {
  TempDir dir;
  // The slash binds tighter than the plus, so the full path is built before it is joined into the
  // text. Neither a nor a/b exists yet.
  WriteFile(dir / "vopa.toml", "[database]\ndbPath = \"" + dir / "a/b/v.db" + "\"\n");
  // Load finds its file through this variable, which stays set for the second Load at the end of
  // the test.
  ScopedEnv cfg("VOPA_CONFIG", dir / "vopa.toml");
  auto c = vconfig::Load();
  ASSERT_TRUE(c) << c.error().text();
  auto m = NewVdiskManager(*c);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->DBPath(), dir / "a/b/v.db");
  struct stat st {};
  // The path alone would not prove much; the file must be on disk, and so its two parent
  // directories too.
  EXPECT_EQ(::stat((dir / "a/b/v.db").c_str(), &st), 0);
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(m->Close());  // a second close is harmless

  // A string where a number is expected makes loading fail as a whole, even though the rest could
  // take defaults.
  WriteFile(dir / "vopa.toml", "[Algorithm]\nKeyLength = \"x\"\n");
  EXPECT_FALSE(vconfig::Load());  // no configuration, nothing to open
}

TEST_F(Store, GenerateLUNIDTakesTheSmallestFreeNumber) {
  struct Case {
    std::vector<int64_t> used;
    int64_t want;
  };
  // Numbering starts at 1, so {2, 3} and {5} both give 1. A gap is filled before the end is
  // extended: {1, 2, 4} gives 3, {1, 2, 3} gives 4. The last case is stored out of order and still
  // gives 2.
  const Case cases[] = {{{}, 1}, {{1, 2, 4}, 3}, {{1, 2, 3}, 4}, {{2, 3}, 1}, {{5}, 1}, {{4, 1, 3}, 2}};
  for (const auto& c : cases) {
    // Rows of the previous case would count as used numbers and also clash by name.
    exec("DELETE FROM tbl_volume");
    for (int64_t lun : c.used) addVolume("v" + std::to_string(lun), lun);
    auto got = mgr.generateLUNID();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.used);
  }
}

// rtslib takes no TPG LUN above 65535: with every number up to it held (by
// rows or by objects on the target) a new volume has none, a conflict.
TEST_F(Store, GenerateLUNIDStopsAtTheTargetsLastLun) {
  exec("DELETE FROM tbl_volume");
  // Number 1 is held by a row only and the others by the set only, so the right answer needs both
  // sources.
  addVolume("v1", 1);
  std::set<int64_t> held;
  // The loop stops one short of the limit: with 1 in the table and 2 to 65534 here, just 65535 is
  // free.
  for (int64_t n = 2; n < kMaxTpgLun; ++n) held.insert(n);
  auto last = mgr.generateLUNID(held);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*last, 65535);
  // Taking the last number turns the same call from a success into a conflict.
  held.insert(65535);
  auto none = mgr.generateLUNID(held);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(verror::Kind::Conflict));
  EXPECT_EQ(none.error().text(), "参数错误,LUN 编号 1 至 65535 均已占用，无法再创建加密卷");
}

TEST_F(Store, VolumeRowsRoundTripAndOrderByBytes) {
  // The quotes and the SQL in the name come back unchanged only if values are bound and not
  // written into the statement.
  EncryptedVolume v{"vol'; DROP TABLE tbl_volume; --", 7, "/dev/sd\"b", "a1b2", 12, "capi:fenu(ecb(sm4))-plain64"};
  ASSERT_TRUE(mgr.insertVolume(v));
  // The key has to be asked for; a plain getVolume would return it empty and fail the check below.
  auto got = mgr.getVolume(v.VolumeName, Keys::Read);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->VolumeName, v.VolumeName);
  EXPECT_EQ(got->LUN, 7);
  EXPECT_EQ(got->Device, v.Device);
  EXPECT_EQ(got->Key, "a1b2");
  EXPECT_EQ(got->Size, 12);
  EXPECT_EQ(got->Algorithm, v.Algorithm);

  auto byDev = mgr.getVolumeByDevice("/dev/sd\"b");
  ASSERT_TRUE(byDev);
  ASSERT_TRUE(byDev->has_value());
  EXPECT_EQ((*byDev)->VolumeName, v.VolumeName);
  // Near to the stored path but without its quote: no match is an empty optional, not an error.
  auto none = mgr.getVolumeByDevice("/dev/sdb");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  addVolume("beta", 2);
  addVolume("Zeta", 3);
  addVolume("alpha", 4);
  auto list = mgr.listVolumes();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& x : *list) names.push_back(x.VolumeName);
  // Bytes are compared, not letters, so the capital Z sorts before every lowercase name.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta", v.VolumeName}));
}

// Listings and look-ups leave the key in the table; only a reader that sets
// a key up asks for it.
TEST_F(Store, VolumeKeysAreReadOnlyWhenAskedFor) {
  ASSERT_TRUE(mgr.insertVolume({"vol1", 1, "/dev/sdb", "k3y", 1, "a"}));
  auto byName = mgr.getVolume("vol1");
  auto byDevice = mgr.getVolumeByDevice("/dev/sdb");
  auto list = mgr.listVolumes();
  ASSERT_TRUE(byName && byDevice && *byDevice && list && list->size() == 1u);
  // The three reads wrap the row differently: a result, a result holding an optional, and a list.
  // Plain pointers let one loop check them all.
  for (const EncryptedVolume* v : {&*byName, &**byDevice, &list->front()}) {
    EXPECT_TRUE(v->Key.empty());
    EXPECT_EQ(v->VolumeName, "vol1");  // the other columns still in place
    EXPECT_EQ(v->Size, 1);
    EXPECT_EQ(v->Algorithm, "a");
  }
  EXPECT_EQ(mgr.getVolume("vol1", Keys::Read)->Key, "k3y");
  EXPECT_EQ(mgr.listVolumes(Keys::Read)->front().Key, "k3y");
}

TEST_F(Store, VolumeRowErrors) {
  addVolume("vol1", 1);
  // LUN and device differ from the first row, so only the name can be what clashes.
  auto dup = mgr.insertVolume({"vol1", 2, "/dev/x", "k", 1, "a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "出现未知错误,插入加密卷记录失败: UNIQUE constraint failed: tbl_volume.volume_name");
  EXPECT_EQ(dup.error().Code(), 1002);

  auto missing = mgr.getVolume("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "参数错误,加密卷 nope 不存在");
  // Deleting a row that is not there is an error with the same text as the look-up, not a silent
  // success.
  auto del = mgr.deleteVolume("nope");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "参数错误,加密卷 nope 不存在");
  EXPECT_TRUE(mgr.deleteVolume("vol1"));
  EXPECT_FALSE(mgr.getVolume("vol1"));

  // A damaged row is a scan failure, not a silently empty field.
  exec("INSERT INTO tbl_volume (volume_name, lun, device, key, size) VALUES ('bad', 'x', '/dev/y', 'k', 1)");
  // SQLite keeps the text 'x' even in an INTEGER column, so the insert passes and the fault shows
  // only on reading. One such row fails the whole list.
  auto list = mgr.listVolumes();
  ASSERT_FALSE(list);
  // rfind from position 0 tests for a prefix; the driver's detail after it is left open.
  EXPECT_EQ(list.error().text().rfind("出现未知错误,扫描加密卷记录失败: ", 0), 0u) << list.error().text();
  // Skipping the unreadable row could hand out a number that is already taken, so allocation fails
  // too.
  auto lun = mgr.generateLUNID();
  ASSERT_FALSE(lun);
  EXPECT_EQ(lun.error().text().rfind("出现未知错误,扫描LUN记录失败: ", 0), 0u) << lun.error().text();
}

TEST_F(Store, DatabaseFailuresCarryTheDriverText) {
  // The mapping table goes first because it refers to the other two. The connection stays open, so
  // the failures below come from the statements and not from a closed database.
  exec("DROP TABLE tbl_mapping");
  exec("DROP TABLE tbl_volume");
  exec("DROP TABLE tbl_host");
  const std::string vol = ": no such table: tbl_volume";
  const std::string host = ": no such table: tbl_host";
  const std::string map = ": no such table: tbl_mapping";
  // Generic because the calls return results of different types. A call that wrongly succeeds
  // shows up as "ok" in the comparison.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
  // The calls run while this array is built. Each expected text names the failed step and then the
  // table, so a method reporting another's step is caught.
  const std::pair<std::string, std::string> cases[] = {
      {text(mgr.insertVolume({"a", 1, "/dev/a", "k", 1, "x"})), "插入加密卷记录失败" + vol},
      {text(mgr.getVolume("a")), "查询加密卷失败" + vol},
      {text(mgr.getVolumeByDevice("/dev/a")), "查询设备失败" + vol},
      {text(mgr.listVolumes()), "查询加密卷列表失败" + vol},
      {text(mgr.deleteVolume("a")), "删除加密卷记录失败" + vol},
      {text(mgr.generateLUNID()), "查询LUN列表失败" + vol},
      {text(mgr.insertHost("h", "iqn", "", "")), "插入主机记录失败" + host},
      {text(mgr.getHost("h")), "查询主机失败" + host},
      {text(mgr.getHostByIQN("iqn")), "按IQN查询主机失败" + host},
      {text(mgr.listHosts()), "查询主机列表失败" + host},
      {text(mgr.deleteHost("h")), "删除主机记录失败" + host},
      {text(mgr.clearChap("h")), "更新主机记录失败" + host},
      {text(mgr.insertMapping("a", "h")), "插入映射记录失败" + map},
      {text(mgr.getMappingByVolume("a")), "查询映射失败" + map},
      {text(mgr.getMappingsByHost("h")), "查询映射列表失败" + map},
      {text(mgr.listMappings()), "查询映射列表失败" + map},
      {text(mgr.mappedLunsOfHost("h", "a")), "查询映射列表失败" + map},
      {text(mgr.deleteMapping("a")), "删除映射记录失败" + map},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, "出现未知错误," + want);
}

TEST_F(Store, HostRows) {
  // The quote and the backslash in the password must come back as they went in.
  ASSERT_TRUE(mgr.insertHost("h1", "iqn.2024-01.com.x:Init", "user", "p'w\\d"));
  // Host names are compared with regard to case, so H1 is a second host beside h1, while initiator
  // names below are not.
  ASSERT_TRUE(mgr.insertHost("H1", "iqn.2024-01.com.x:other", "", ""));

  auto h = mgr.getHost("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->IQN, "iqn.2024-01.com.x:Init");
  EXPECT_EQ(h->ChapUsername, "user");
  EXPECT_EQ(h->ChapPassword, "p'w\\d");
  auto missing = mgr.getHost("h2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "参数错误,主机 h2 不存在");

  // One initiator, however its name is spelt.
  for (const char* spelling : {"iqn.2024-01.com.x:Init", "iqn.2024-01.com.x:init", "IQN.2024-01.COM.X:INIT"}) {
    auto byIqn = mgr.getHostByIQN(spelling);
    ASSERT_TRUE(byIqn && byIqn->has_value()) << spelling;
    EXPECT_EQ((*byIqn)->Hostname, "h1");
  }
  // One character longer than the stored name: the whole name must match, not just its beginning.
  auto none = mgr.getHostByIQN("iqn.2024-01.com.x:init2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto dup = mgr.insertHost("h1", "iqn.other", "", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "出现未知错误,插入主机记录失败: UNIQUE constraint failed: tbl_host.hostname");
  // The refused insert must not have replaced the row already there.
  EXPECT_EQ(mgr.getHost("h1")->IQN, "iqn.2024-01.com.x:Init");

  auto list = mgr.listHosts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Hostname, "H1");

  // Clearing stores empty strings, not NULL; a NULL would make the row unreadable, as the end of
  // this test shows.
  ASSERT_TRUE(mgr.clearChap("h1"));
  ASSERT_TRUE(mgr.clearChap("H1"));  // no credentials: still one row affected
  EXPECT_EQ(mgr.getHost("h1")->ChapUsername, "");
  EXPECT_EQ(mgr.getHost("h1")->ChapPassword, "");
  EXPECT_EQ(mgr.clearChap("h9").error().text(), "参数错误,主机 h9 不存在");

  ASSERT_TRUE(mgr.deleteHost("H1"));
  EXPECT_EQ(mgr.deleteHost("H1").error().text(), "参数错误,主机 H1 不存在");

  // A NULL credential is a scan failure for every read of the row.
  exec("INSERT INTO tbl_host (hostname, iqn) VALUES ('nul', 'iqn.n')");
  EXPECT_EQ(mgr.getHost("nul").error().text().rfind("出现未知错误,查询主机失败: sql: Scan error", 0), 0u);
  // One host with a NULL credential fails the listing for all hosts, rather than being left out of
  // it.
  EXPECT_EQ(mgr.listHosts().error().text().rfind("出现未知错误,扫描主机记录失败: ", 0), 0u);
}

TEST_F(Store, MappingRows) {
  // No volume or host rows exist in this test, so the inserts rely on foreign keys not being
  // enforced.
  ASSERT_TRUE(mgr.insertMapping("v2", "b"));
  ASSERT_TRUE(mgr.insertMapping("v1", "b"));
  ASSERT_TRUE(mgr.insertMapping("v3", "a"));
  // Another host does not help: the volume name is the key, so a volume has at most one mapping.
  auto dup = mgr.insertMapping("v1", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "出现未知错误,插入映射记录失败: UNIQUE constraint failed: tbl_mapping.volume_name");

  auto all = mgr.listMappings();
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& m : *all) got.push_back(m.Hostname + "/" + m.VolumeName);
  // By host first, then by volume: v1 comes before v2 although it was inserted after it.
  EXPECT_EQ(got, (std::vector<std::string>{"a/v3", "b/v1", "b/v2"}));

  auto ofB = mgr.getMappingsByHost("b");
  ASSERT_TRUE(ofB);
  ASSERT_EQ(ofB->size(), 2u);
  EXPECT_EQ((*ofB)[0].VolumeName, "v1");
  // An unknown host gives an empty list; this read does not check that the host exists.
  auto ofNone = mgr.getMappingsByHost("nobody");
  ASSERT_TRUE(ofNone);
  EXPECT_TRUE(ofNone->empty());

  auto one = mgr.getMappingByVolume("v3");
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->Hostname, "a");
  auto none = mgr.getMappingByVolume("v9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(mgr.deleteMapping("v3"));
  // The second delete finds nothing and says so, which also proves that the first one removed the
  // row.
  EXPECT_EQ(mgr.deleteMapping("v3").error().text(), "参数错误,映射关系 v3 不存在");
}

}  // namespace
