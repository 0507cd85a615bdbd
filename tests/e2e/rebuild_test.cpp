// `vopa rebuild` on the simulated appliance: a lost configuration comes back
// from the database alone, a healthy one is left as it is, and the operator
// sees every step as it happens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

const std::string kT = Sandbox::kTarget;
const std::string kCT = Sandbox::kChapTarget;
constexpr std::uint64_t kGiB = 1ull << 30;

const std::string kHeading =
    "开始重建 targetcli 配置...\n注意: 此操作将根据数据库记录重建所有加密卷、主机和映射\n\n";

std::string iqn(const std::string& host) { return "iqn.1994-05.com.example:" + host; }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + part.size())) ++n;
  return n;
}

std::string summary(int vs, int vf, int hs, int hf, int ms, int mf) {
  return fmt::format("\n重建完成！\n加密卷: 成功 {} 个, 失败 {} 个\n主机: 成功 {} 个, 失败 {} 个\n映射: 成功 {} 个, 失败 {} 个\n",
                     vs, vf, hs, hf, ms, mf);
}

// Audit rows of the rebuild: module, category, action, target, detail, result.
std::vector<std::vector<std::string>> rebuildAudit(const Sandbox& sb) {
  if (sb.query("SELECT count(*) FROM sqlite_master WHERE name = 'tbl_audit_log'")[0][0] == "0") return {};
  return sb.query(
      "SELECT operator, module, category, action, target, detail, result FROM tbl_audit_log "
      "WHERE category = '重建'");
}

// Device-mapper tables by name; minor numbers depend on creation order only.
std::map<std::string, std::string> dmTables(const Sandbox& sb) {
  std::map<std::string, std::string> out;
  const json state = sb.dmState();
  for (const auto& [name, dev] : state.items()) out[name] = dev["table"].get<std::string>();
  return out;
}

// All device-mapper devices gone, as after a restart.
void loseDevices(Sandbox& sb) {
  Result r = sb.exec({"simctl", "wipe-dm"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(sb.dmState().empty());
}

// Scripts the rebuild sent, one string per targetcli or applier run.
std::vector<std::string> scripts(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& c : sb.calls())
    if (c.prog == "targetcli" || c.prog == "vopa-lio-batch") out.push_back(c.input);
  return out;
}
size_t scriptsWith(const Sandbox& sb, const std::string& part) {
  size_t n = 0;
  for (const auto& s : scripts(sb)) n += contains(s, part) ? 1 : 0;
  return n;
}

// The target refuses lines holding `match`, whichever program sends them:
// a targetcli run fails as a whole, the batch applier fails that line alone.
void refuse(Sandbox& sb, const std::string& match, const std::string& output) {
  sb.failNth("targetcli", match, 0, 1, output);
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", match}, {"output", output}});
}

// A varied appliance: both key families, hosts with and without CHAP, one
// host whose CHAP was removed, mappings on both targets, vol4 unmapped and
// hostd without a mapping.
void buildAppliance(Sandbox& sb) {
  Build(sb, {.volumes = {{"vol1", 1 * kGiB, "zorp-bexa"},
                         {"vol2", 2 * kGiB, "fenu-cbc"},
                         {"vol3", 3 * kGiB, "fenu-ecb"},
                         {"vol4", 4 * kGiB, "zorp-bexa"},
                         {"vol5", 5 * kGiB, "hwac"}},
             .hosts = {{"hosta", iqn("hosta")},
                       {"hostb", iqn("hostb"), "chapuser1", "chapsecret123"},
                       {"hostc", iqn("hostc"), "chapuser2", "chapsecret456", /*chapRemoved=*/true},
                       {"hostd", iqn("hostd"), "chapuser3", "chapsecret789"}},
             .mappings = {{"hosta", "vol1"}, {"hostb", "vol2"}, {"hostc", "vol3"}, {"hostb", "vol5"}}});
}

TEST(Rebuild, EmptyDatabase) {
  Sandbox sb;
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeading + "    已创建 target: " + kT + "\n    已创建 target: " + kCT +
                       "\n开始重建加密卷，共 0 个...\n\n开始重建主机，共 0 个...\n\n开始重建映射，共 0 个...\n" +
                       summary(0, 0, 0, 0, 0, 0));
  json st = sb.targetState();
  EXPECT_EQ(st["targets"][kT]["tpg1"]["attributes"]["authentication"], "0");
  EXPECT_EQ(st["targets"][kCT]["tpg1"]["attributes"]["authentication"], "1");
  EXPECT_TRUE(rebuildAudit(sb).empty());

  // Again, with both targets in place: found, not said to be created.
  sb.clearCalls();
  r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, kHeading + "    target " + kT + " 已存在，跳过创建\n    target " + kCT +
                                  " 已存在，跳过创建\n开始重建加密卷"))
      << r.out;
  EXPECT_EQ(sb.targetState(), st);
  EXPECT_TRUE(sb.calls("targetcli").empty());
}

// A shell that answers "already exists" for a target it does not hold is
// not believed: the target is looked for, and its absence fails the rebuild.
TEST(Rebuild, ATargetIsFoundInTheStateNotInTheAnswer) {
  Sandbox sb;
  refuse(sb, "/iscsi create " + kT, "This Target already exists in configFS");
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "错误: 重建失败: 命令执行失败,创建 target 失败: exit status 1, 输出: ")) << r.out;
  EXPECT_FALSE(contains(r.out, "已创建 target: " + kT)) << r.out;
  EXPECT_FALSE(sb.targetState()["targets"].contains(kT));
}

TEST(Rebuild, RoundTripFromTheDatabaseAlone) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const json target = sb.targetState();
  const auto tables = dmTables(sb);
  ASSERT_EQ(tables.size(), 5u);
  ASSERT_EQ(target["targets"][kT]["tpg1"]["acls"][iqn("hostc")]["mapped_luns"], json::parse(R"({"3": 3})"));

  // Through the batch applier and, without one, through targetcli: the same
  // state, the same lines, two runs (targets and ACLs, then backstores and
  // LUNs) of the one program and none of the other.
  std::string firstOut;
  for (const std::string& applier : {Sandbox::kSimApplier, std::string()}) {
    SCOPED_TRACE(applier.empty() ? "targetcli" : "applier");
    sb.setBatchApplier(applier);
    sb.wipeTarget();
    loseDevices(sb);
    sb.clearCalls();
    Result r = sb.run({"rebuild"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(summary(5, 0, 4, 0, 4, 0))) << r.out;
    EXPECT_EQ(sb.targetState(), target);
    EXPECT_EQ(dmTables(sb), tables);
    EXPECT_EQ(count(r.out, "    已创建 dmsetup 设备: "), 5u);
    // Targets and ACLs, then backstores and TPG LUNs, then the mapped LUNs
    // once their TPG LUNs are seen right.
    EXPECT_EQ(sb.calls(applier.empty() ? "targetcli" : "vopa-lio-batch").size(), 3u);
    EXPECT_TRUE(sb.calls(applier.empty() ? "vopa-lio-batch" : "targetcli").empty());
    if (firstOut.empty())
      firstOut = r.out;
    else
      EXPECT_EQ(r.out, firstOut);
    EXPECT_EQ(scriptsWith(sb, "delete"), 0u);
    // Every item's lines, in their order, one item after another.
    EXPECT_TRUE(contains(r.out, "开始重建加密卷，共 5 个...\n    已创建 dmsetup 设备: ulvo_vol_1\n    已创建 backstore: ulvo_vol_1\n"
                                "  [成功] vol1 (LUN=1)\n    已创建 dmsetup 设备: ulvo_vol_2\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "    已创建 ACL: " + iqn("hostb") + "\n    已设置 CHAP 认证: chapuser1\n  [成功] hostb (IQN=" +
                                    iqn("hostb") + ")\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "    已创建 mapped_lun: 2\n  [成功] vol2 -> hostb\n")) << r.out;

    // Keys and CHAP passwords appear in no argument vector, output or log
    // line; the applier never prints one back.
    std::vector<std::string> secrets{"chapsecret123", "chapsecret456", "chapsecret789"};
    for (const auto& row : sb.query("SELECT key FROM tbl_volume")) secrets.push_back(row[0]);
    for (const auto& c : sb.calls())
      for (const auto& s : secrets) {
        for (const auto& a : c.argv) EXPECT_FALSE(contains(a, s)) << c.prog << " " << a;
        if (c.prog == "vopa-lio-batch") {
          EXPECT_FALSE(contains(c.output, s)) << c.output;
        }
      }
    const std::string log = sb.log();
    for (const auto& s : secrets) {
      EXPECT_FALSE(contains(r.out, s)) << s;
      EXPECT_FALSE(contains(log, s)) << s;
    }
  }

  // A second run on the intact configuration changes nothing: no write,
  // not even a target-shell or applier start (the state comes from configfs).
  sb.setBatchApplier(Sandbox::kSimApplier);
  sb.clearCalls();
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with(summary(5, 0, 4, 0, 4, 0))) << r.out;
  EXPECT_EQ(sb.targetState(), target);
  EXPECT_EQ(dmTables(sb), tables);
  EXPECT_TRUE(sb.calls("targetcli").empty());
  EXPECT_TRUE(sb.calls("vopa-lio-batch").empty());
  for (const auto& c : sb.calls("dmsetup")) EXPECT_TRUE(c.argv.at(0) == "info" || c.argv.at(0) == "table");
  EXPECT_EQ(count(r.out, "dmsetup 设备 ulvo_vol_"), 5u);
  EXPECT_FALSE(contains(r.out, "已创建")) << r.out;
  EXPECT_TRUE(contains(r.out, "    CHAP 认证 chapuser1 未变，跳过设置\n")) << r.out;
  for (int lun : {1, 2, 3, 5}) EXPECT_TRUE(contains(r.out, fmt::format("    LUN {} 已存在，跳过创建\n", lun))) << lun;
}

// Without configfs (the listing instead) an intact appliance costs one
// target-shell run, to read, and still no write.
TEST(Rebuild, IntactWithoutConfigfsReadsOnce) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const json target = sb.targetState();
  sb.clearCalls();
  Result r = sb.sh(fmt::format("umount /sys/kernel/config && '{}' rebuild", VOPA_BINARY));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(summary(5, 0, 4, 0, 4, 0))) << r.out;
  EXPECT_EQ(sb.targetState(), target);
  const auto calls = sb.calls("targetcli");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ls", "/"}));
}

// Objects named like vopa's that no row explains are removed, each on its
// own line and in the tally; a device someone holds open stays.
TEST(Rebuild, LeftoversAreRemoved) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const json target = sb.targetState();
  const auto tables = dmTables(sb);
  std::string d8 = sb.addDisk("d8", kGiB), d9 = sb.addDisk("d9", kGiB);
  const std::string table = " crypt zorp-yumo-plain64 00112233445566778899aabbccddeeff 0 ";
  Result made = sb.sh("dmsetup create ulvo_vol_8 --table '0 2097152" + table + d8 + " 0' && "
                      "dmsetup create ulvo_vol_9 --table '0 2097152" + table + d9 + " 0'");
  ASSERT_EQ(made.status, 0) << made.err;
  // An interrupted volume create (backstore), an interrupted host create
  // (ACL, which got every LUN automatically), a stray mapped LUN and TPG LUN.
  Result lose = sb.exec({"targetcli"}, "cd /backstores/block\ncreate name=ulvo_vol_9 dev=/dev/mapper/ulvo_vol_9\n"
                                       "cd /iscsi/" + kCT + "/tpg1/acls\ncreate " + iqn("ghost") + "\n"
                                       "cd /iscsi/" + kT + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_4 lun=4 add_mapped_luns=false\n"
                                       "cd /iscsi/" + kCT + "/tpg1/acls/" + iqn("hostb") + "\ncreate mapped_lun=7 tpg_lun_or_backstore=2\n");
  ASSERT_EQ(lose.status, 0) << lose.err << lose.out;
  ASSERT_EQ(lose.err, "");
  sb.setDmOpen("ulvo_vol_8", 1);  // e.g. mounted

  sb.clearCalls();
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sb.targetState(), target);
  auto after = dmTables(sb);
  EXPECT_TRUE(after.count("ulvo_vol_8"));
  after.erase("ulvo_vol_8");
  EXPECT_EQ(after, tables);
  for (const std::string& l : std::vector<std::string>{
           "  [成功] 已删除多余的 backstore ulvo_vol_9\n", "  [跳过] dmsetup 设备 ulvo_vol_8 仍被使用，未删除\n",
        "  [成功] 已删除多余的 dmsetup 设备: ulvo_vol_9\n",
        "  [成功] 已删除多余的 ACL " + iqn("ghost") + " (target " + kCT + ")\n",
        "  [成功] 已删除多余的 mapped_lun 7 (ACL " + iqn("hostb") + ", target " + kCT + ")\n",
        "  [成功] 已删除多余的 LUN 4 (target " + kT + ")\n"})
    EXPECT_TRUE(contains(r.out, l)) << l << r.out;
  EXPECT_TRUE(r.out.ends_with(summary(7, 0, 5, 0, 6, 0))) << r.out;
  // The right mapped LUNs were never touched.
  EXPECT_EQ(scriptsWith(sb, "delete mapped_lun=2"), 0u);
  // A removed backstore or ACL takes objects a later phase plans for: each
  // phase is planned from what the one before left, in a run of its own.
  EXPECT_EQ(sb.calls("vopa-lio-batch").size(), 3u);
}

TEST(Rebuild, PartialLossIsRestoredExactly) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const json target = sb.targetState();
  const auto tables = dmTables(sb);

  // One backstore, one ACL (with CHAP), one mapped LUN.
  Result lose = sb.exec({"targetcli"}, "cd /backstores/block\ndelete ulvo_vol_4\n"
                                       "cd /iscsi/" + kCT + "/tpg1/acls\ndelete " + iqn("hostd") + "\n"
                                       "cd /iscsi/" + kCT + "/tpg1/acls/" + iqn("hostb") + "\ndelete mapped_lun=5\n");
  ASSERT_EQ(lose.status, 0) << lose.err;
  ASSERT_NE(sb.targetState(), target);

  sb.clearCalls();
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with(summary(5, 0, 4, 0, 4, 0))) << r.out;
  EXPECT_EQ(sb.targetState(), target);
  EXPECT_EQ(dmTables(sb), tables);
  // Only additions: one run makes the ACL with its CHAP setting, a second
  // the backstore, a third the mapped LUN once its TPG LUN is seen right.
  EXPECT_EQ(sb.calls("vopa-lio-batch").size() + sb.calls("targetcli").size(), 3u);
  EXPECT_EQ(count(r.out, "    已创建 backstore: "), 1u);
  EXPECT_TRUE(contains(r.out, "    已创建 backstore: ulvo_vol_4\n"));
  EXPECT_EQ(count(r.out, "    已创建 ACL: "), 1u);
  EXPECT_TRUE(contains(r.out, "    已创建 ACL: " + iqn("hostd") + "\n    已设置 CHAP 认证: chapuser3\n"));
  EXPECT_EQ(count(r.out, "    已创建 dmsetup 设备: "), 0u);
}

TEST(Rebuild, DevicesKeptOrMadeAtTheCurrentSize) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  std::string dev = sb.addDisk("d1", kGiB);
  MustRun(sb, {"volume", "create", "-n", "vol1", "-v", dev});
  const std::string before = dmTables(sb).at("ulvo_vol_1");
  ASSERT_TRUE(before.starts_with("0 2097152 crypt ")) << before;

  // The disk grew; the running device is left exactly as it is.
  sb.addDisk("d1", 3 * kGiB);
  sb.clearCalls();
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "    dmsetup 设备 ulvo_vol_1 已存在，跳过创建\n    backstore ulvo_vol_1 已存在，跳过创建\n  [成功] vol1 (LUN=1)\n"))
      << r.out;
  for (const auto& c : sb.calls("dmsetup")) EXPECT_TRUE(c.argv.at(0) == "info" || c.argv.at(0) == "table");
  EXPECT_EQ(dmTables(sb).at("ulvo_vol_1"), before);

  // Lost, it comes back spanning the disk as it is now.
  loseDevices(sb);
  r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "    已创建 dmsetup 设备: ulvo_vol_1\n    backstore ulvo_vol_1 已存在，跳过创建\n")) << r.out;
  EXPECT_EQ(dmTables(sb).at("ulvo_vol_1"), "0 6291456" + before.substr(std::string("0 2097152").size()));
}

// Failed items: reported, listed, exit status 1, nothing lost on the way out
// (standard output is a pipe here), no audit row.
TEST(Rebuild, FailedItemsEndWithStatusOne) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  for (int i = 1; i <= 3; ++i) {
    std::string dev = sb.addDisk(fmt::format("d{}", i), kGiB);
    MustRun(sb, {"volume", "create", "-n", fmt::format("vol{}", i), "-v", dev});
  }
  MustRun(sb, {"host", "create", "-n", "hosta", "-i", iqn("hosta")});
  MustRun(sb, {"map", "create", "-H", "hosta", "-v", "vol3"});
  sb.wipeTarget();
  loseDevices(sb);
  std::filesystem::remove(sb.dir() + "/fs/dev-simdisk/d2");
  refuse(sb, "create mapped_lun=3", "LUN 3 does not exist in this TPG");

  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "  [失败] vol2: 参数错误,设备 /dev/simdisk/d2 不存在\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(summary(2, 1, 1, 0, 0, 1) +
                              "\n错误详情:\n"
                              "  1. 重建加密卷 vol2 失败: 参数错误,设备 /dev/simdisk/d2 不存在\n"
                              "  2. 重建映射 vol3 -> hosta 失败: 命令执行失败,创建 mapped_lun 失败: exit status 1, "
                              "输出: LUN 3 does not exist in this TPG\n\n"))
      << r.out;
  EXPECT_TRUE(rebuildAudit(sb).empty());
  // The failed mapped LUN leaves its TPG LUN in place.
  EXPECT_EQ(sb.targetState()["targets"][kT]["tpg1"]["luns"], json::parse(R"({"3": "ulvo_vol_3"})"));
}

TEST(Rebuild, BusyLockAtTheFirstTargetStepStopsWithAnAuditRow) {
  Sandbox sb;
  std::string dev = sb.addDisk("d1", kGiB);
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  MustRun(sb, {"volume", "create", "-n", "vol1", "-v", dev});
  sb.wipeTarget();
  sb.clearCalls();
  LockHold hold = sb.holdTargetLock();
  Result r = sb.run({"rebuild"});
  hold.release();
  const std::string err = "命令执行失败,创建 target 失败: 命令执行失败,targetcli 正在被占用,请稍后重试, 输出: ";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeading + "错误: 重建失败: " + err + "\n");
  EXPECT_TRUE(sb.calls("targetcli").empty());
  EXPECT_EQ(rebuildAudit(sb),
            (std::vector<std::vector<std::string>>{{"admin", "磁盘加密", "重建", "重建配置", "全部", "重建失败: " + err, "失败"}}));
}

// Every way a rebuild stops as a whole fails the process, like a rebuild with
// a failed item: the error line, its audit row, no summary, exit status 1.
TEST(Rebuild, StoppedRebuildEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> damage;
    std::string out;  // what follows the heading, up to the error text's start
  };
  const std::vector<Case> cases = {
      {"plain target cannot be created",
       [](Sandbox& sb) { refuse(sb, "create " + kT, "Could not create Target in configFS"); },
       "错误: 重建失败: 命令执行失败,创建 target 失败: "},
      {"CHAP target cannot be created",
       [](Sandbox& sb) { refuse(sb, "create " + kCT, "Could not create Target in configFS"); },
       "    已创建 target: " + kT + "\n错误: 重建失败: 命令执行失败,创建 target 失败: "},
      {"authentication cannot be switched on",
       [](Sandbox& sb) { refuse(sb, "set attribute authentication=1", "Permission denied"); },
       "    已创建 target: " + kT + "\n错误: 重建失败: 命令执行失败,设置 target 认证失败: "},
      {"a volume row that cannot be read",
       [](Sandbox& sb) {
         ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"UPDATE tbl_volume SET lun = 'one'\"").status, 0);
       },
       "错误: 重建失败: 出现未知错误,扫描加密卷记录失败: sql: Scan error on column index 1, name \"lun\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string dev = sb.addDisk("d1", kGiB);
    ASSERT_EQ(sb.run({"rebuild"}).status, 0);
    MustRun(sb, {"volume", "create", "-n", "vol1", "-v", dev});
    sb.wipeTarget();
    ASSERT_NO_FATAL_FAILURE(c.damage(sb));
    Result r = sb.run({"rebuild"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.starts_with(kHeading + c.out)) << r.out;
    EXPECT_EQ(count(r.out, "错误: 重建失败: "), 1u) << r.out;
    EXPECT_FALSE(contains(r.out, "重建完成")) << r.out;
    const auto audit = rebuildAudit(sb);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0][6], "失败");
    EXPECT_TRUE(r.out.ends_with("错误: 重建失败: " + audit[0][5].substr(std::string("重建失败: ").size()) + "\n"))
        << r.out;
  }
}

// Through a pipe, each line reaches the reader when it is printed, not when
// the process ends.
TEST(Rebuild, ProgressReachesAPipeAsItHappens) {
  Sandbox sb;
  std::string dev = sb.addDisk("d1", kGiB);
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  MustRun(sb, {"volume", "create", "-n", "vol1", "-v", dev});
  loseDevices(sb);
  sb.addFailRule({{"prog", "dmsetup"}, {"match", "create ulvo_vol_1"}, {"nth", 0}, {"sleep", 1.5}, {"pass", true}});
  // The reader stamps each line with the time it arrived.
  Result r = sb.sh(fmt::format("'{}' rebuild | while IFS= read -r l; do echo \"$(date +%s.%N) $l\"; done", VOPA_BINARY));
  ASSERT_EQ(r.status, 0) << r.err;
  double heading = 0, created = 0;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    double t = std::stod(l.substr(0, l.find(' ')));
    if (contains(l, "开始重建加密卷")) heading = t;
    if (contains(l, "已创建 dmsetup 设备: ulvo_vol_1")) created = t;
  }
  ASSERT_GT(heading, 0) << r.out;
  ASSERT_GT(created, 0) << r.out;
  EXPECT_GT(created - heading, 1.0) << r.out;
}

// A line the applier could not apply is sent again alone through targetcli:
// the item gets targetcli's outcome and error text, the others are left to
// the applier's batch.
TEST(Rebuild, AFailedApplierLineGoesAgainAloneThroughTargetcli) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  for (const char* v : {"vol1", "vol2"}) MustRun(sb, {"volume", "create", "-n", v, "-v", sb.addDisk(v, kGiB)});
  MustRun(sb, {"host", "create", "-n", "hosta", "-i", iqn("hosta")});
  MustRun(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
  MustRun(sb, {"map", "create", "-H", "hosta", "-v", "vol2"});
  const json target = sb.targetState();
  const std::string resent = "/iscsi/" + kT + "/tpg1/acls/" + iqn("hosta") + " create mapped_lun=2 tpg_lun_or_backstore=2\n";
  const std::string applierText = "cannot write lun_2/write_protect";
  struct Case {
    const char* name;
    bool targetcliRefuses;
    std::string tail;
  } cases[] = {
      {"targetcli refuses it too", true,
       summary(2, 0, 1, 0, 1, 1) + "\n错误详情:\n  1. 重建映射 vol2 -> hosta 失败: 命令执行失败,创建 mapped_lun 失败: "
                                   "exit status 1, 输出: LUN 2 does not exist in this TPG\n\n"},
      {"targetcli makes it", false, summary(2, 0, 1, 0, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.wipeTarget();
    sb.clearFailures();
    sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "create mapped_lun=2"}, {"output", applierText}});
    if (c.targetcliRefuses) sb.failNth("targetcli", "create mapped_lun=2", 0, 1, "LUN 2 does not exist in this TPG");
    sb.clearCalls();
    Result r = sb.run({"rebuild"});
    EXPECT_EQ(r.status, c.targetcliRefuses ? 1 : 0);
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    EXPECT_TRUE(contains(r.out, "    已创建 mapped_lun: 1\n  [成功] vol1 -> hosta\n")) << r.out;
    EXPECT_FALSE(contains(r.out, applierText)) << r.out;
    EXPECT_EQ(sb.calls("vopa-lio-batch").size(), 3u);
    const auto shell = sb.calls("targetcli");
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].input, resent);
    json want = target;
    if (c.targetcliRefuses) want["targets"][kT]["tpg1"]["acls"][iqn("hosta")]["mapped_luns"].erase("2");
    EXPECT_EQ(sb.targetState(), want);
  }
}

// An applier that applied its lines but could not save them leaves the save
// to targetcli: the configuration the next boot restores must be the one
// just made. When targetcli cannot save it either, the rebuild has failed.
// The applier's standard error reaches the log, the CHAP password masked.
TEST(Rebuild, AnApplierThatCannotSaveLeavesTheSaveToTargetcli) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  MustRun(sb, {"volume", "create", "-n", "vol1", "-v", sb.addDisk("d1", kGiB)});
  MustRun(sb, {"host", "create", "-n", "hosta", "-i", iqn("hosta"), "-u", "chapuser1", "-p", "chapsecret123"});
  MustRun(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
  const json target = sb.targetState();
  const std::string saveText = "[Errno 28] No space left on device: '/etc/rtslib-fb-target/saveconfig.json.temp'";
  struct Case {
    const char* name;
    bool targetcliSaves;
  } cases[] = {{"targetcli saves", true}, {"targetcli cannot save either", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.wipeTarget();
    sb.clearFailures();
    sb.clearCalls();
    sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "saveconfig"}, {"output", saveText}});
    sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "set auth"},
                    {"output", "cannot set password chapsecret123"}});
    if (!c.targetcliSaves) sb.failNth("targetcli", "saveconfig", 0, 1, "Could not save configuration: read-only file system");
    const size_t logBefore = sb.log().size();
    Result r = sb.run({"rebuild"});
    const std::string log = sb.log().substr(logBefore);
    EXPECT_TRUE(contains(log, "vopa-lio-batch: the configuration was applied but not saved: " + saveText)) << log;
    EXPECT_TRUE(contains(log, "cannot set password ****")) << log;
    EXPECT_FALSE(contains(log + r.out + r.err, "chapsecret123"));
    const auto shell = sb.calls("targetcli");
    ASSERT_FALSE(shell.empty());
    EXPECT_EQ(shell[0].input, "/ saveconfig\n");
    if (c.targetcliSaves) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(r.out.ends_with(summary(1, 0, 1, 0, 1, 0))) << r.out;
      EXPECT_EQ(sb.targetState(), target);
      // Each applier run was followed by a save, and the CHAP line the
      // applier failed went again through targetcli.
      EXPECT_EQ(sb.calls("vopa-lio-batch").size(), 3u);
      EXPECT_EQ(scriptsWith(sb, "/ saveconfig\n"), 3u);
      EXPECT_EQ(scriptsWith(sb, "set auth userid=chapuser1"), 2u);
      EXPECT_TRUE(rebuildAudit(sb).empty());
    } else {
      const std::string err = "命令执行失败,保存 target 配置失败，下次启动将恢复旧配置: exit status 1, 输出: "
                              "Could not save configuration: read-only file system\n";
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, kHeading + "错误: 重建失败: " + err + "\n");
      EXPECT_EQ(sb.calls("vopa-lio-batch").size(), 1u);
      EXPECT_EQ(shell.size(), 1u);
      EXPECT_EQ(rebuildAudit(sb), (std::vector<std::vector<std::string>>{
                                      {"admin", "磁盘加密", "重建", "重建配置", "全部", "重建失败: " + err, "失败"}}));
    }
  }
}

// Without an applier that can work here every phase goes to targetcli as
// before: one that is not installed, and one that says it cannot reach the
// target (status 3, nothing done), which is then not asked again.
TEST(Rebuild, WithoutAWorkingApplierTargetcliTakesEveryPhase) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const json target = sb.targetState();
  // An applier only root could have written, which would leave a mark if run.
  const std::string marker = sb.dir() + "/applier-ran";
  auto writable = [&](Sandbox& sb, mode_t mode, uid_t owner) {
    const std::string path = sb.dir() + "/writable-applier";
    std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    sb.setBatchApplier(path);
  };
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> setUp;
    size_t applierRuns;
    std::string logged;  // why targetcli did the work
  } cases[] = {
      {"not installed", [](Sandbox& sb) { sb.setBatchApplier(sb.dir() + "/no-such-applier"); }, 0,
       "未安装，由 targetcli 执行"},
      {"unavailable",
       [](Sandbox& sb) {
         sb.setBatchApplier(Sandbox::kSimApplier);
         sb.failNth("vopa-lio-batch", "", 0, 3, "vopa-lio-batch: rtslib_fb cannot be imported: No module named 'rtslib_fb'");
       },
       1, "不可用，改用 targetcli"},
      {"group may write it", [&](Sandbox& sb) { writable(sb, 0775, 0); }, 0,
       "不可信 (组或其他用户可写 (权限 0775))，改用 targetcli"},
      {"another user owns it", [&](Sandbox& sb) { writable(sb, 0755, 1000); }, 0,
       "不可信 (属主不是 root (uid 1000))，改用 targetcli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.setUp(sb));
    sb.wipeTarget();
    sb.clearCalls();
    const size_t logBefore = sb.log().size();
    Result r = sb.run({"rebuild"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(summary(5, 0, 4, 0, 4, 0))) << r.out;
    EXPECT_EQ(sb.targetState(), target);
    EXPECT_EQ(sb.calls("vopa-lio-batch").size(), c.applierRuns);
    EXPECT_EQ(sb.calls("targetcli").size(), 3u);
    EXPECT_TRUE(contains(sb.log().substr(logBefore), c.logged)) << sb.log().substr(logBefore);
    EXPECT_FALSE(std::filesystem::exists(marker));
    sb.clearFailures();
  }
}

}  // namespace
}  // namespace vopa::e2e
