// `vopa rebuild --dry-run` on the simulated appliance: it tells what the
// rebuild would do and changes nothing, and the rebuild that follows does
// exactly what it told.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance.h"
#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;

// The target that hosta's mappings are expected on; kCT is the one for hostb, which logs in with
// CHAP. Expected lines and state below are built from these two names.
const std::string kT = Sandbox::kTarget;
const std::string kCT = Sandbox::kChapTarget;
constexpr std::uint64_t kGiB = 1ull << 30;
// Differs from both kT and kCT, so whatever hangs below it must be left out of the preview.
const std::string kForeign = "iqn.2003-01.org.example:other-array";

std::string iqn(const std::string& host) { return "iqn.1994-05.com.example:" + host; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs a script through the target shell's standard input. Stderr must be empty as well as the
// status 0, so a complaint from a single command in the script also counts as a failure. ASSERT
// returns from this helper only: a caller that must not go on has to check for a fatal failure
// itself.
void targetcli(Sandbox& sb, const std::string& script) {
  Result r = sb.exec({"targetcli"}, script);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(r.err, "") << script;
}

// Three volumes (one unmapped), a host without and one with CHAP, a mapping
// on each target.
void buildAppliance(Sandbox& sb) {
  // Later totals of 15 come from this set: 3 dmsetup devices, 3 backstores, 2 targets, 2 ACLs, 2
  // LUNs, 2 mapped LUNs and one CHAP setting. Adding a volume, host or mapping here changes the
  // expected summaries. vol3 stays unmapped, so its backstore exists without a LUN.
  Build(sb, {.volumes = {{"vol1"}, {"vol2"}, {"vol3"}},
             .hosts = {{"hosta", iqn("hosta")}, {"hostb", iqn("hostb"), "chapuser1", "chapsecret123"}},
             .mappings = {{"hosta", "vol1"}, {"hostb", "vol2"}}});
}

// Blank lines in the middle are kept as empty strings; the final newline adds no extra element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The rebuild's lines for what it changed, in order.
std::vector<std::string> rebuildChanges(const std::string& out) {
  // Three kinds of line count as a change: something created, deleted or set, with or without the
  // success mark; a backstore deleted because it pointed at the wrong device; and a leftover that
  // was skipped. Headings and summaries match none of them.
  static const RE2 change(R"(^ +(\[成功\] )?已(创建|删除|设置).*|^ +backstore .* 指向 .*，已删除$|^  \[跳过\] .*)");
  std::vector<std::string> got;
  for (const auto& l : lines(out))
    if (RE2::FullMatch(l, change)) got.push_back(l);
  return got;
}

// The preview's lines as the rebuild words them; a TPG LUN it makes has no
// line of the rebuild's, and is returned apart (target, LUN, backstore).
std::vector<std::string> previewChanges(const std::string& out, std::set<std::tuple<std::string, int, std::string>>& luns,
                                        const std::string& targetOf) {
  // A LUN line names the number and backstore but not the target, so the target has to come from
  // the mapping heading above it, which the next pattern reads.
  static const RE2 lunLine(R"(^    将创建 LUN (\d+) \(block/(\S+)\)$)");
  static const RE2 item(R"(^  (\S+) -> (\S+):$)");
  std::vector<std::string> got;
  std::string host;
  for (auto l : lines(out)) {
    std::string v, h, bs;
    int k = 0;
    // The heading "  vol2 -> hostb:" sets host to hostb, and it holds until the next such heading.
    if (RE2::FullMatch(l, item, &v, &h)) host = h;
    if (RE2::FullMatch(l, lunLine, &k, &bs)) {
      // For hostb, "将创建 LUN 2 (block/ulvo_vol_2)" becomes (kCT, 2, "ulvo_vol_2"); the other host's
      // LUNs go to targetOf. The line must not reach the list, as the rebuild prints nothing to
      // compare it with.
      luns.insert({host == "hostb" ? kCT : targetOf, k, bs});
      continue;
    }
    if (l.starts_with("  将删除多余的 ")) {
      // "  将删除多余的 LUN 3 …" becomes "  [成功] 已删除多余的 LUN 3 …". The prefix is cut by its byte length,
      // which suits UTF-8 text because substr counts bytes too.
      got.push_back("  [成功] 已删除多余的 " + l.substr(std::string("  将删除多余的 ").size()));
      continue;
    }
    if (l.starts_with("  [跳过] ")) {
      RE2::Replace(&l, "，不会删除$", "，未删除");
      got.push_back(l);
      continue;
    }
    // Turns the future into the past: "    将创建 ACL: x" gives "    已创建 ACL: x", and a stale
    // backstore's closing "，将删除" gives "，已删除". A line that neither pattern changes is a heading or
    // summary and is dropped.
    if (RE2::Replace(&l, "^(    )将", "\\1已") || RE2::Replace(&l, "，将删除$", "，已删除")) got.push_back(l);
  }
  return got;
}

// Gives each LUN as (target, number, backstore), the same shape previewChanges fills, so the two
// sets compare directly. The JSON keys are strings and are turned into numbers for that reason.
std::set<std::tuple<std::string, int, std::string>> tpgLuns(const json& st) {
  std::set<std::tuple<std::string, int, std::string>> out;
  for (const auto& [t, target] : st["targets"].items())
    for (const auto& [k, bs] : target["tpg1"]["luns"].items()) out.insert({t, std::stoi(k), bs.get<std::string>()});
  return out;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dry run writes nothing: no target-shell or applier run but a listing,
// no dmsetup but its device list and tables, the database byte for byte as
// it was.
void expectNothingWritten(const Sandbox& sb, const std::string& dbBefore) {
  // The call log must be cleared right before the dry run, or calls made while building or
  // damaging the appliance could be counted against it.
  EXPECT_TRUE(sb.calls("vopa-lio-batch").empty());
  for (const auto& c : sb.calls("targetcli")) EXPECT_EQ(c.argv, (std::vector<std::string>{"ls", "/"})) << c.input;
  for (const auto& c : sb.calls("dmsetup")) EXPECT_TRUE(c.argv.at(0) == "info" || c.argv.at(0) == "table") << c.argv.at(0);
  EXPECT_EQ(fileBytes(sb.dir() + "/fs/mdata/db/vopa.db"), dbBefore);
}

TEST(RebuildPreview, TellsWhatTheRebuildThenDoes) {
  struct Case {
    const char* name;
    // Applied to a whole appliance; it may use ASSERT, which leaves only the function itself.
    std::function<void(Sandbox&)> damage;
    int status;                         // of the dry run
    std::vector<std::string> mustShow;  // lines the preview must hold
  };
  const std::vector<Case> cases = {
      {"intact", [](Sandbox&) {}, 0, {}},
      {"wiped",
       [](Sandbox& sb) {
         // Everything has to be made again: 14 creations (3 devices, 3 backstores, 2 targets, 2
         // ACLs, 2 LUNs, 2 mapped LUNs) and one CHAP setting.
         sb.wipeTarget();
         sb.wipeDm();
       },
       2,
       {"    将创建 target: " + kT, "    将创建 dmsetup 设备: ulvo_vol_3", "  hostb:", "    将设置 CHAP 认证: chapuser1",
        "  vol2 -> hostb:", "    将创建 LUN 2 (block/ulvo_vol_2)", "预览完成: 将创建 14 个, 将删除 0 个, 将设置 1 个, 已正确 0 个"}},
      {"partly lost",
       [](Sandbox& sb) {
         // Deleting hostb's ACL takes its mapped LUN 2 along, so that one is expected back
         // although the script never names it. The backstore of unmapped vol3 has no LUN to lose.
         targetcli(sb, "cd /backstores/block\ndelete ulvo_vol_3\ncd /iscsi/" + kCT + "/tpg1/acls\ndelete " + iqn("hostb") +
                           "\ncd /iscsi/" + kT + "/tpg1/acls/" + iqn("hosta") + "\ndelete mapped_lun=1\n");
       },
       2,
       {"  vol3:", "    将创建 backstore: ulvo_vol_3", "    将创建 ACL: " + iqn("hostb"), "    将创建 mapped_lun: 1",
        "    将创建 mapped_lun: 2"}},
      {"stale backstore over the raw disk",
       [](Sandbox& sb) {
         // The name is right but the device is the bare disk instead of the mapper device.
         // Deleting the first backstore also took LUN 1 and its mapped LUN away, so the preview
         // must list those again besides replacing the backstore.
         targetcli(sb, "cd /backstores/block\ndelete ulvo_vol_1\ncreate name=ulvo_vol_1 dev=/dev/simdisk/d1\n");
       },
       2,
       {"    backstore ulvo_vol_1 指向 /dev/simdisk/d1，将删除", "    将创建 backstore: ulvo_vol_1",
        "    将创建 LUN 1 (block/ulvo_vol_1)", "    将创建 mapped_lun: 1"}},
      {"leftovers",
       [](Sandbox& sb) {
         // The tables below are 2097152 sectors of 512 bytes, exactly the 1 GiB of these disks.
         const std::string d8 = sb.addDisk("d8", kGiB), d9 = sb.addDisk("d9", kGiB);
         const std::string table = " crypt zorp-yumo-plain64 00112233445566778899aabbccddeeff 0 ";
         ASSERT_EQ(sb.sh("dmsetup create ulvo_vol_8 --table '0 2097152" + table + d8 + " 0' && "
                         "dmsetup create ulvo_vol_9 --table '0 2097152" + table + d9 + " 0'")
                       .status,
                   0);
         // An open device is reported as skipped and stays after the rebuild. This is the last
         // case, so the remaining device cannot disturb another one.
         sb.setDmOpen("ulvo_vol_8", 1);
         // A leftover backstore still exported to a host: its LUN goes with it.
         targetcli(sb, "cd /backstores/block\ncreate name=ulvo_vol_9 dev=/dev/mapper/ulvo_vol_9\n"
                       "cd /iscsi/" + kT + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_9 lun=9 add_mapped_luns=false\n"
                       "cd /iscsi/" + kT + "/tpg1/acls/" + iqn("hosta") + "\ncreate mapped_lun=9 tpg_lun_or_backstore=9\n"
                       "cd /iscsi/" + kCT + "/tpg1/acls\ncreate " + iqn("ghost") + " add_mapped_luns=false\n"
                       "cd /iscsi/" + kT + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_3 lun=3 add_mapped_luns=false\n"
                       "cd /iscsi/" + kCT + "/tpg1/acls/" + iqn("hostb") + "\ncreate mapped_lun=7 tpg_lun_or_backstore=2\n");
       },
       2,
       {"  将删除多余的 backstore ulvo_vol_9", "  [跳过] dmsetup 设备 ulvo_vol_8 仍被使用，不会删除",
        "  将删除多余的 dmsetup 设备: ulvo_vol_9", "  将删除多余的 ACL " + iqn("ghost") + " (target " + kCT + ")",
        "  将删除多余的 mapped_lun 7 (ACL " + iqn("hostb") + ", target " + kCT + ")",
        "  将删除多余的 LUN 3 (target " + kT + ")"}},
  };
  // One appliance: each case ends with the rebuild making it whole again.
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  // The state that each case's rebuild must restore.
  const json intact = sb.targetState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this wrapper, a failed ASSERT inside the lambda would only end the lambda, and the
    // checks would run on an appliance that was not damaged as intended.
    ASSERT_NO_FATAL_FAILURE(c.damage(sb));
    // Taken after the damage: the dry run must leave the damaged state as it is, and the LUNs made
    // are later counted from here.
    const json before = sb.targetState();
    const json dmBefore = sb.dmState();
    const std::string db = fileBytes(sb.dir() + "/fs/mdata/db/vopa.db");
    const size_t auditRows = sb.query("SELECT id FROM tbl_audit_log").size();

    sb.clearCalls();
    Result dry = sb.run({"rebuild", "--dry-run"});
    EXPECT_EQ(dry.status, c.status) << dry.out << dry.err;
    EXPECT_TRUE(dry.out.starts_with("重建预览: 只读取数据库和当前配置，不做任何更改\n\n")) << dry.out;
    // The added newline makes the expected text reach the end of its line, so "mapped_lun: 1"
    // cannot be satisfied by "mapped_lun: 10".
    for (const auto& l : c.mustShow) EXPECT_TRUE(contains(dry.out, l + "\n")) << l << "\n" << dry.out;
    EXPECT_TRUE(dry.out.ends_with(c.status == 0 ? "配置与数据库一致，重建不会做任何更改\n"
                                                : "配置与数据库不一致，重建将做以上更改\n"))
        << dry.out;
    if (c.status == 0) {
      EXPECT_EQ(dry.out, "重建预览: 只读取数据库和当前配置，不做任何更改\n\n加密卷，共 3 个:\n主机，共 2 个:\n映射，共 2 个:\n\n"
                         "预览完成: 将创建 0 个, 将删除 0 个, 将设置 0 个, 已正确 15 个\n"
                         "配置与数据库一致，重建不会做任何更改\n");
    }
    expectNothingWritten(sb, db);
    EXPECT_EQ(sb.targetState(), before);
    EXPECT_EQ(sb.dmState(), dmBefore);
    EXPECT_EQ(sb.query("SELECT id FROM tbl_audit_log").size(), auditRows);

    // The rebuild does what the preview said, line for line.
    std::set<std::tuple<std::string, int, std::string>> luns;
    const std::vector<std::string> told = previewChanges(dry.out, luns, kT);
    Result r = sb.run({"rebuild"});
    // Fatal because the next case starts from the appliance this rebuild repairs.
    ASSERT_EQ(r.status, 0) << r.out;
    // Compares vectors, so the order of the changes counts as well as their wording.
    EXPECT_EQ(told, rebuildChanges(r.out)) << dry.out << "\n" << r.out;
    std::set<std::tuple<std::string, int, std::string>> made;
    const auto was = tpgLuns(before), now = tpgLuns(sb.targetState());
    // Keeps the LUNs present now but not after the damage. With the stale backstore, LUN 2 was
    // there already and only (kT, 1, "ulvo_vol_1") is left. Both inputs are sorted sets, as
    // set_difference requires.
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::inserter(made, made.end()));
    EXPECT_EQ(luns, made);
    // Only the target state is compared with the start; a skipped dmsetup device is still there.
    EXPECT_EQ(sb.targetState(), intact);

    // And afterwards there is nothing left to do.
    Result again = sb.run({"rebuild", "--dry-run"});
    EXPECT_EQ(again.status, 0) << again.out;
    // A device that is in use and merely skipped does not count as drift, so the status is 0 in
    // the leftovers case too.
    EXPECT_TRUE(contains(again.out, "预览完成: 将创建 0 个, 将删除 0 个, 将设置 0 个, 已正确 15 个\n")) << again.out;
  }
}

// Objects of other names and on other targets are not vopa's: never listed,
// never touched.
TEST(RebuildPreview, ForeignObjectsAreNeverListed) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  const std::string disk = sb.addDisk("other", kGiB);
  // The other target also exports ulvo_vol_3, a backstore of vopa's own. On kT such a LUN 3 is a
  // leftover to delete; here it must stay, since the target decides.
  targetcli(sb, "cd /backstores/block\ncreate name=array0 dev=" + disk + "\ncd /iscsi\ncreate " + kForeign +
                    "\ncd /iscsi/" + kForeign + "/tpg1/luns\ncreate /backstores/block/array0 lun=0 add_mapped_luns=false\n"
                    "cd /iscsi/" + kForeign + "/tpg1/luns\ncreate /backstores/block/ulvo_vol_3 lun=3 add_mapped_luns=false\n"
                    "cd /iscsi/" + kForeign + "/tpg1/acls\ncreate " + iqn("elsewhere") + "\n");
  // A crypt device like vopa's, told apart by its name alone.
  ASSERT_EQ(sb.sh("dmsetup create cryptswap --table '0 2097152 crypt zorp-yumo-plain64 "
                  "00112233445566778899aabbccddeeff 0 " + sb.addDisk("swap", kGiB) + " 0'").status, 0);
  const json st = sb.targetState();
  const json dm = sb.dmState();

  Result dry = sb.run({"rebuild", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  for (const std::string& name : {std::string("array0"), kForeign, std::string("cryptswap"), iqn("elsewhere")})
    EXPECT_FALSE(contains(dry.out, name)) << name << "\n" << dry.out;
  EXPECT_TRUE(contains(dry.out, "预览完成: 将创建 0 个, 将删除 0 个, 将设置 0 个, 已正确 15 个\n")) << dry.out;
  Result r = sb.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The baseline was taken before the dry run, so this covers both the preview and the rebuild.
  EXPECT_EQ(sb.targetState(), st);
  EXPECT_EQ(sb.dmState(), dm);
}

// For a monitoring system: one JSON document, the exit status telling drift,
// no wait for an appliance lock another command holds, and status 1 when the
// state cannot be read.
TEST(RebuildPreview, JsonLockAndUnreadableState) {
  Sandbox sb;
  buildAppliance(sb);
  if (HasFatalFailure()) return;
  // The mapped LUN goes with the ACL while the target's LUN 1 stays, hence 2 creations and 13
  // objects already right.
  targetcli(sb, "cd /iscsi/" + kT + "/tpg1/acls\ndelete " + iqn("hosta") + "\n");

  // The operator's lock held throughout: the look does not wait for it.
  Result r = sb.sh(fmt::format("flock /mdata/db/vopa.db.lock timeout 20 '{}' -o json rebuild --dry-run", VOPA_BINARY));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["command"], "rebuild");
  EXPECT_EQ(doc["params"], json::parse(R"({"dry_run": true})"));
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["result"]["changed"], true);
  EXPECT_EQ(doc["result"]["rows"], json::parse(R"({"volumes": 3, "hosts": 2, "mappings": 2})"));
  EXPECT_EQ(doc["result"]["summary"],
            json::parse(R"({"create": 2, "remove": 0, "set": 0, "fail": 0, "skip": 0, "right": 13})"));
  // Doubled braces are literal ones to fmt; {0} is the target and {1} hosta's IQN. The array also
  // fixes the order, with the ACL before the mapped LUN that needs it.
  EXPECT_EQ(doc["result"]["changes"],
            json::parse(fmt::format(R"([
              {{"phase": "hosts", "kind": "host", "action": "create", "object": "acl", "item": "hosta", "name": "{1}",
                "target": "{0}", "iqn": "{1}"}},
              {{"phase": "mappings", "kind": "mapping", "action": "create", "object": "mapped_lun", "item": "vol1 -> hosta",
                "name": "mapped_lun1", "target": "{0}", "iqn": "{1}", "number": 1}}])",
                                    kT, iqn("hosta"))));

  struct Case {
    const char* name;
    std::function<void(Sandbox&)> spoil;
    std::string detail;
  } cases[] = {
      {"target shell fails without configfs",
       [](Sandbox& sb) { sb.failNth("targetcli", "ls", 0, 1, "dbus: no system bus"); }, "读取 targetcli 配置失败"},
      {"a row that cannot be read",
       [](Sandbox& sb) { ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"UPDATE tbl_volume SET lun = 'one'\"").status, 0); },
       "扫描加密卷记录失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.spoil(sb));
    // With configfs unmounted, the injected targetcli failure shows up as the error reading the
    // state. The semicolon lets the preview run whatever umount returns.
    Result t = sb.sh(fmt::format("umount /sys/kernel/config; '{}' rebuild --dry-run", VOPA_BINARY));
    EXPECT_EQ(t.status, 1) << t.out << t.err;
    EXPECT_TRUE(t.out.starts_with("错误: 重建预览失败: ")) << t.out;
    EXPECT_TRUE(contains(t.out, c.detail)) << t.out;
    // The next case expects its own message, so the injected failure must not last into it.
    sb.clearFailures();
  }
  // No database at all: nothing is created to look at.
  ASSERT_EQ(sb.sh("rm /mdata/db/vopa.db").status, 0);
  Result gone = sb.run({"-o", "json", "rebuild", "--dry-run"});
  EXPECT_EQ(gone.status, 1) << gone.out;
  EXPECT_EQ(json::parse(gone.out)["ok"], false);
  // SQLite creates a missing file when it opens one for writing by default, so a failed preview
  // could otherwise leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/fs/mdata/db/vopa.db"));
}

}  // namespace
}  // namespace vopa::e2e
