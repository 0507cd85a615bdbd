// Objects judged by what they are, not by their names: a host is never given
// what another host still reaches, a device over the wrong disk or key is
// never exported, and a key leaves device-mapper only for a root-only file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "hostmap_helpers.h"
#include "sandbox.h"

namespace vopa::e2e {
namespace {

using namespace hostmap;
using nlohmann::json;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kept tables: file name -> content; and checks that only root reads them.
std::map<std::string, std::string> keptTables(const Sandbox& sb) {
  std::map<std::string, std::string> out;
  const std::string dir = sb.dir() + "/fs/mdata/db/kept-keys";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    out[e.path().filename().string()] = readFile(e.path().string());
  }
  return out;
}

std::string rowKey(const Sandbox& sb, const std::string& volume) {
  return sb.query("SELECT key FROM tbl_volume WHERE volume_name = '" + volume + "'").at(0).at(0);
}

std::string dmTable(const Sandbox& sb, const std::string& name) {
  return sb.dmState()[name]["table"].get<std::string>();
}

// Every mapped LUN of every ACL on both targets, as "target acl m->k".
std::vector<std::string> exposures(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& t : {kT, kC}) {
    const json all = acls(sb, t);  // items() must not outlive it
    for (const auto& [acl, a] : all.items())
      if (a.contains("mapped_luns"))
        for (const auto& [m, k] : a["mapped_luns"].items()) out.push_back(fmt::format("{} {} {}->{}", t, acl, m, k.dump()));
  }
  return out;
}

// An interrupted `map create vol1 -H hosta` left hosta's mapped LUN behind
// with no row; mapping vol1 to hostb must not leave hosta reaching it,
// whether hosta's ACL is on hostb's target or on the other one.
TEST(Identity, AnotherHostsLeftoverMappedLunGoesBeforeTheMapping) {
  for (const bool chapA : {false, true}) {
    SCOPED_TRACE(chapA ? "hosta on the CHAP target" : "hosta on the same target");
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"rebuild"}));
    ASSERT_NO_FATAL_FAILURE(makeVolume(sb, "vol1"));
    ASSERT_NO_FATAL_FAILURE(makeHost(sb, "hosta", chapA));
    ASSERT_NO_FATAL_FAILURE(makeHost(sb, "hostb"));
    const std::string tA = chapA ? kC : kT;
    Result left = sb.exec({"targetcli"}, "cd /iscsi/" + tA + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_1 lun=1 add_mapped_luns=false\n"
                                         "cd /iscsi/" + tA + "/tpg1/acls/" + iqn("hosta") + "\ncreate mapped_lun=1 tpg_lun_or_backstore=1\n");
    ASSERT_EQ(left.err, "") << left.out;

    Result r = sb.run({"map", "create", "-H", "hostb", "-v", "vol1", "-o", "json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json doc = json::parse(r.out);
    ASSERT_TRUE(doc.contains("warnings")) << r.out;
    EXPECT_TRUE(contains(doc["warnings"][0].get<std::string>(), iqn("hosta"))) << r.out;
    EXPECT_EQ(exposures(sb), (std::vector<std::string>{fmt::format("{} {} 1->1", kT, iqn("hostb"))}));
    const Rows audit = auditRows(sb);
    EXPECT_TRUE(contains(audit.back()[4], "已删除多余的LUN映射")) << audit.back()[4];
    EXPECT_TRUE(contains(sb.log(), "level=warn")) << sb.log();
    // A TPG LUN no ACL reaches is harmless; the rebuild takes it.
    ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"rebuild"}));
    EXPECT_EQ(vopa(sb, {"rebuild", "--dry-run"}).status, 0);
  }
}

// A mapping gives the host the volume itself or nothing: a device of the
// volume's name over another disk or key, or a backstore of its name over
// another device, refuses it before any change.
TEST(Identity, AMappingIsRefusedOverAWrongDeviceOrBackstore) {
  const struct {
    const char* what;
    std::function<void(Sandbox&)> spoil;
    const char* says;
  } cases[] = {
      {"device over another disk",
       [](Sandbox& sb) {
         const std::string other = sb.addDisk("other", 1ull << 30);
         std::string t = dmTable(sb, "ulvo_vol_1");
         const size_t dev = t.rfind(' ', t.size() - 3);
         sb.setDmTable("ulvo_vol_1", t.substr(0, dev + 1) + other + " 0");
       },
       "dmsetup 设备 ulvo_vol_1 与数据库不符 (底层设备为"},
      {"device with another key",
       [](Sandbox& sb) {
         std::string t = dmTable(sb, "ulvo_vol_1");
         const std::string key = rowKey(sb, "vol1");
         t.replace(t.find(key), key.size(), std::string(key.size(), 'a'));
         sb.setDmTable("ulvo_vol_1", t);
       },
       "密钥与数据库不符"},
      {"backstore over another device",
       [](Sandbox& sb) {
         const std::string other = sb.addDisk("other", 1ull << 30);
         Result r = sb.exec({"targetcli"}, "cd /backstores/block\ndelete ulvo_vol_1\ncreate name=ulvo_vol_1 dev=" + other + "\n");
         ASSERT_EQ(r.err, "");
       },
       "backstore ulvo_vol_1 指向 /dev/simdisk/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}}, .hosts = {{"hosta", iqn("hosta")}}}));
    c.spoil(sb);
    const json target = sb.targetState();
    Result r = sb.run({"map", "create", "-H", "hosta", "-v", "vol1", "-o", "json"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    EXPECT_EQ(json::parse(r.out)["error"]["kind"], "conflict") << r.out;
    EXPECT_FALSE(contains(r.out, rowKey(sb, "vol1")));
    EXPECT_EQ(sb.targetState(), target);
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_mapping")[0][0], "0");
  }
}

// A restore of an older database on a running appliance: the devices hold
// each other's disks and keys. The rebuild keeps both tables, makes each
// device its row's again, and the host reaches its own volume.
TEST(Identity, DevicesOverTheWrongDiskAreReplacedAndTheirTablesKept) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}, {"vol2"}},
                                     .hosts = {{"hosta", iqn("hosta")}},
                                     .mappings = {{"hosta", "vol1"}}}));
  const std::string right1 = dmTable(sb, "ulvo_vol_1"), right2 = dmTable(sb, "ulvo_vol_2");
  sb.setDmTable("ulvo_vol_1", right2);
  sb.setDmTable("ulvo_vol_2", right1);

  Result preview = sb.run({"rebuild", "--dry-run"});
  EXPECT_EQ(preview.status, 2) << describe(preview);
  EXPECT_TRUE(contains(preview.out, "dmsetup 设备 ulvo_vol_1 与数据库不符 (密钥与数据库不符)，其表 (含密钥) 将先保存到 "
                                    "/mdata/db/kept-keys，再删除\n")) << preview.out;
  EXPECT_FALSE(contains(preview.out, rowKey(sb, "vol1"))) << "a key shown";

  Result r = sb.run({"rebuild", "-o", "json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(dmTable(sb, "ulvo_vol_1"), right1);
  EXPECT_EQ(dmTable(sb, "ulvo_vol_2"), right2);
  const auto kept = keptTables(sb);
  ASSERT_EQ(kept.size(), 2u);
  std::string all;
  for (const auto& [name, text] : kept) all += text;
  EXPECT_TRUE(contains(all, rowKey(sb, "vol1")) && contains(all, rowKey(sb, "vol2"))) << all;
  const json doc = json::parse(r.out);
  int withFile = 0;
  for (const auto& o : doc["result"]["objects"]) withFile += o.contains("key_file") ? 1 : 0;
  EXPECT_EQ(withFile, 2) << r.out;
  EXPECT_EQ(exposures(sb), (std::vector<std::string>{fmt::format("{} {} 1->1", kT, iqn("hosta"))}));
  EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_audit_log WHERE action = '保存密钥表'")[0][0], "2");
  EXPECT_FALSE(contains(sb.log(), rowKey(sb, "vol1")));
  EXPECT_EQ(vopa(sb, {"rebuild", "--dry-run"}).status, 0);
}

// A wrong device that someone else holds open cannot be replaced: it is
// kept, and nothing exports it any more.
TEST(Identity, AHeldDeviceOverTheWrongDiskIsNeverExported) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}},
                                     .hosts = {{"hosta", iqn("hosta")}},
                                     .mappings = {{"hosta", "vol1"}}}));
  const std::string other = sb.addDisk("other", 1ull << 30);
  const std::string wrong = "0 2097152 crypt zorp-yumo-plain64 00112233445566778899aabbccddeeff 0 " + other + " 0";
  sb.setDmTable("ulvo_vol_1", wrong);
  sb.setDmOpen("ulvo_vol_1", 1);

  Result preview = sb.run({"rebuild", "--dry-run", "-o", "json"});
  EXPECT_EQ(preview.status, 2) << describe(preview);
  bool named = false;
  const json doc = json::parse(preview.out);
  for (const auto& c : doc["result"]["changes"])
    named = named || (c.value("name", "") == "ulvo_vol_1" && c.value("key_in_database", true) == false);
  EXPECT_TRUE(named) << preview.out;
  EXPECT_TRUE(contains(preview.out, "\"action\":\"fail\",\"object\":\"row\",\"item\":\"vol1 -> hosta\"")) << preview.out;

  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "且仍被使用，未导出")) << r.out;
  EXPECT_EQ(dmTable(sb, "ulvo_vol_1"), wrong);
  EXPECT_TRUE(exposures(sb).empty()) << fmt::format("{}", fmt::join(exposures(sb), "\n"));
  EXPECT_FALSE(sb.targetState()["backstores"].contains("ulvo_vol_1"));
  EXPECT_TRUE(keptTables(sb).empty());
}

// A device no row explains (a volume made after the database's backup):
// the dry run names its key as missing; the rebuild keeps its table before
// it removes it.
TEST(Identity, ALeftoverDevicesKeyIsKeptBeforeItGoes) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}}}));
  const std::string d9 = sb.addDisk("d9", 1ull << 30);
  const std::string key = "8899aabbccddeeff0011223344556677";
  Result made = sb.sh("dmsetup create ulvo_vol_9 --table '0 2097152 crypt zorp-yumo-plain64 " + key + " 0 " + d9 + " 0'");
  ASSERT_EQ(made.status, 0) << made.err;

  Result preview = sb.run({"rebuild", "--dry-run"});
  EXPECT_EQ(preview.status, 2);
  EXPECT_TRUE(contains(preview.out, "将删除多余的 dmsetup 设备: ulvo_vol_9")) << preview.out;
  EXPECT_TRUE(contains(preview.out, "其密钥不在数据库中")) << preview.out;

  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "  [成功] 已删除多余的 dmsetup 设备: ulvo_vol_9\n")) << r.out;
  const auto kept = keptTables(sb);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.begin()->first.starts_with("ulvo_vol_9-")) << kept.begin()->first;
  EXPECT_TRUE(contains(kept.begin()->second, key));
  EXPECT_TRUE(contains(r.out, "kept-keys/" + kept.begin()->first)) << r.out;
  EXPECT_FALSE(sb.dmState().contains("ulvo_vol_9"));
  EXPECT_FALSE(contains(sb.log(), key));

  // Where the table cannot be kept safely, the device stays.
  ASSERT_EQ(sb.sh("dmsetup create ulvo_vol_8 --table '0 2097152 crypt zorp-yumo-plain64 " + key + " 0 " + d9 +
                  " 0' && chmod 0755 /mdata/db/kept-keys").status, 0);
  r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(sb.dmState().contains("ulvo_vol_8"));
}

// A deleted volume's key is kept as well: every key the appliance had.
TEST(Identity, VolumeDeleteKeepsTheKey) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}}}));
  const std::string key = rowKey(sb, "vol1");
  Result r = sb.run({"volume", "delete", "-n", "vol1", "-o", "json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const auto kept = keptTables(sb);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(contains(kept.begin()->second, key));
  EXPECT_EQ(json::parse(r.out)["result"]["key_file"], "/mdata/db/kept-keys/" + kept.begin()->first);
  EXPECT_TRUE(contains(auditRows(sb).back()[4], "kept-keys/" + kept.begin()->first));
}

// The rebuild's removal of a TPG LUN exporting something else fails: the
// host's mapped LUN is not made over it.
TEST(Identity, AFailedRemovalOfAForeignLunIsNeverMapped) {
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}},
                                     .hosts = {{"hosta", iqn("hosta")}},
                                     .mappings = {{"hosta", "vol1"}}}));
  const std::string evil = sb.addDisk("evil", 1ull << 30);
  Result hand = sb.exec({"targetcli"}, "cd /iscsi/" + kT + "/tpg1/luns\ndelete lun=1\n"
                                       "cd /backstores/block\ncreate name=evil dev=" + evil + "\n"
                                       "cd /iscsi/" + kT + "/tpg1/luns\ncreate /backstores/block/evil lun=1 add_mapped_luns=false\n");
  ASSERT_EQ(hand.err, "") << hand.out;
  ASSERT_TRUE(exposures(sb).empty());
  const std::string del = lines::deleteLun(kT, 1);
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", del}, {"output", "cannot"}});
  sb.addFailRule({{"prog", "targetcli"}, {"line", true}, {"match", del}, {"output", "cannot"}});

  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(exposures(sb).empty()) << fmt::format("{}", fmt::join(exposures(sb), "\n"));
}

// A rebuild run cut off by its time limit may have applied everything and
// saved nothing: the configuration is saved through the target shell.
TEST(Identity, ARebuildRunCutOffIsSaved) {
  Sandbox sb;
  std::string config = sb.defaultConfig();
  config.insert(config.find("[iscsi]\n") + 8, "targetcliTimeout = 2\n");
  sb.setConfig(config);
  ASSERT_NO_FATAL_FAILURE(Build(sb, {.volumes = {{"vol1"}}}));
  sb.wipeTarget();
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "saveconfig"}, {"output", "disk full"}});
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"match", "create"}, {"nth", 0}, {"pass", true}, {"hang", 5}});
  sb.clearCalls();
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << describe(r);
  int saves = 0;
  for (const auto& c : sb.calls("targetcli")) saves += contains(c.input, "saveconfig") ? 1 : 0;
  EXPECT_GE(saves, 1);

  sb.wipeTarget();
  sb.failNth("targetcli", "saveconfig", 0, 1, "cannot save");
  r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "保存 target 配置失败")) << r.out;
}

}  // namespace
}  // namespace vopa::e2e
