// `vopa map` on the simulated appliance, whose target adds every new TPG LUN
// to every ACL by itself: afterwards each host sees exactly the volumes mapped
// to it; failing steps leave what they promise; refusals send no script.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/ranges.h>

#include "hostmap_helpers.h"

namespace vopa::e2e::hostmap {
namespace {

const std::string kEmptyTable =
    "+----------+--------+\n"
    "| 加密卷名 | 主机名 |\n"
    "+----------+--------+\n"
    "+----------+--------+\n";

TEST(MappingE2E, EachHostSeesExactlyTheVolumesMappedToIt) {
  Sandbox sb;
  makeTargets(sb);
  for (const char* v : {"vol1", "vol2", "vol3", "vol4"}) makeVolume(sb, v);
  makeHost(sb, "hosta");
  makeHost(sb, "hostb");
  makeMapping(sb, "vol1", "hosta");
  makeHost(sb, "hostc");  // its new ACL gets TPG LUN 1 from the target
  makeMapping(sb, "vol2", "hostb");
  makeHost(sb, "hostd", true);
  sb.clearCalls();

  Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol3"});
  EXPECT_EQ(r.out, "正在创建映射... host=hosta volume=vol3\n映射创建成功!\n");
  // The new TPG LUN reaches no ACL by itself: no host is listed or cleaned.
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{createLun(kT, 3) + createMapped(kT, iqn("hosta"), 3)}));
  EXPECT_EQ(auditRows(sb).back(), (std::vector<std::string>{"磁盘加密", "映射", "映射创建", "vol3",
                                                            "创建映射[hostname=hosta;volume=vol3]成功！", "成功"}));
  makeMapping(sb, "vol4", "hostd");

  EXPECT_EQ(mappedLuns(sb, kT, "hosta"), json::parse(R"({"1": 1, "3": 3})"));
  EXPECT_EQ(mappedLuns(sb, kT, "hostb"), json::parse(R"({"2": 2})"));
  EXPECT_EQ(mappedLuns(sb, kT, "hostc"), json::object());
  EXPECT_EQ(mappedLuns(sb, kC, "hostd"), json::parse(R"({"4": 4})"));
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "ulvo_vol_1", "2": "ulvo_vol_2", "3": "ulvo_vol_3"})"));
  EXPECT_EQ(luns(sb, kC), json::parse(R"({"4": "ulvo_vol_4"})"));

  EXPECT_EQ(vopa(sb, {"map", "get"}).out,
            "\n映射列表 (共 4 个):\n"
            "+----------+--------+\n"
            "| 加密卷名 | 主机名 |\n"
            "+----------+--------+\n"
            "| vol1     | hosta  |\n"
            "| vol3     | hosta  |\n"
            "| vol2     | hostb  |\n"
            "| vol4     | hostd  |\n"
            "+----------+--------+\n");
  EXPECT_TRUE(contains(vopa(sb, {"map", "get", "--host", "hosta"}).out,
                       "(共 2 个):\n+----------+--------+\n| 加密卷名 | 主机名 |\n+----------+--------+\n"
                       "| vol1     | hosta  |\n| vol3     | hosta  |\n"));
  EXPECT_TRUE(contains(vopa(sb, {"map", "get", "-v", "vol4"}).out, "(共 1 个):\n"));
  EXPECT_EQ(vopa(sb, {"map", "get", "-v", "nosuch"}).out, "\n映射列表 (共 0 个):\n" + kEmptyTable);
  EXPECT_EQ(vopa(sb, {"map", "get", "-H", "hostc"}).out, "\n映射列表 (共 0 个):\n" + kEmptyTable);
}

TEST(MappingE2E, DeleteRemovesMappedLunThenTpgLunThenRow) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hostc", true);
  makeMapping(sb, "vol1", "hostc");
  sb.clearCalls();
  Result r = vopa(sb, {"map", "delete", "-v", "vol1"});
  EXPECT_EQ(r.out, "正在删除映射... volume=vol1\n映射删除成功!\n");
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{deleteMapped(kC, iqn("hostc"), 1) + deleteLun(kC, 1)}));
  EXPECT_EQ(mappedLuns(sb, kC, "hostc"), json::object());
  EXPECT_EQ(luns(sb, kC), json::object());
  EXPECT_TRUE(sb.targetState()["backstores"].contains("ulvo_vol_1"));
  EXPECT_EQ(sb.query("SELECT * FROM tbl_mapping"), Rows{});
  EXPECT_EQ(auditRows(sb).back(), (std::vector<std::string>{"磁盘加密", "映射", "映射删除", "vol1",
                                                            "删除[volume=vol1]映射成功！", "成功"}));
  // The host can now lose its credentials and go.
  EXPECT_TRUE(contains(vopa(sb, {"host", "delete", "-n", "hostc"}).out, "主机删除成功!"));
}

// Each failing step of `map create`, on a fresh appliance with two plain hosts.
TEST(MappingE2E, CreateFailuresLeaveWhatEachStepPromises) {
  struct Case {
    std::string step;
    std::function<void(Sandbox&)> inject;
    std::string error;  // start of the text after "错误: 创建映射失败: "
    json luns;          // TPG LUNs left in the plain target
    bool backstore;     // the volume's backstore still there
  };
  const std::vector<Case> cases = {
      // The volume's backstore is never ours to delete.
      {"lun", [](Sandbox& sb) {
         applierRefuses(sb, "luns create /backstores/block/ulvo_vol_1");
         sb.failNth("targetcli", "luns create /backstores/block/ulvo_vol_1", 0, 1, "no"); },
       "命令执行失败,创建 LUN 失败: exit status 1, 输出: no", json::object(), true},
      // The TPG LUN this run made goes again.
      {"mappedlun", [](Sandbox& sb) {
         applierRefuses(sb, "create mapped_lun=1");
         sb.failNth("targetcli", "create mapped_lun=1", 0, 1, "no"); },
       "命令执行失败,创建LUN映射失败: exit status 1, 输出: no", json::object(), true},
      // As the stock shell fails a line: the TPG LUN line of the same run
      // took, the mapped LUN is sent again alone, and the TPG LUN goes.
      {"mappedlun line",
       [](Sandbox& sb) {
         applierFailsLine(sb, "create mapped_lun=1");
         sb.addFailRule({{"prog", "targetcli"}, {"match", "create mapped_lun=1"}, {"line", true}, {"output", "no"}});
       },
       "命令执行失败,创建LUN映射失败: targetcli: no", json::object(), true},
      {"insert", [](Sandbox& sb) { failNextWrite(sb, "INSERT", "tbl_mapping"); }, "出现未知错误,插入映射记录失败: ",
       json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol1");
    makeHost(sb, "hosta");
    makeHost(sb, "hostb");
    c.inject(sb);
    Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
    const std::string prefix = "正在创建映射... host=hosta volume=vol1\n错误: 创建映射失败: " + c.error;
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_EQ(luns(sb, kT), c.luns);
    EXPECT_EQ(sb.targetState()["backstores"].contains("ulvo_vol_1"), c.backstore);
    // Neither host sees the volume: no mapped LUN, automatic or made.
    EXPECT_EQ(mappedLuns(sb, kT, "hosta"), json::object());
    EXPECT_EQ(mappedLuns(sb, kT, "hostb"), json::object());
    EXPECT_EQ(sb.query("SELECT * FROM tbl_mapping"), Rows{});
    const auto row = auditRows(sb).back();
    EXPECT_EQ(row[3], "vol1");
    EXPECT_TRUE(row[4].starts_with("创建映射[hostname=hosta;volume=vol1]失败！[" + c.error)) << row[4];
    EXPECT_EQ(row[5], "失败");
  }
}

TEST(MappingE2E, DeleteFailuresKeepTheRow) {
  struct Case {
    std::string step;
    std::function<void(Sandbox&)> inject;
    std::string error;
    json mapped;  // hosta's mapped LUNs afterwards
    json luns;
  };
  const std::vector<Case> cases = {
      {"mappedlun", [](Sandbox& sb) {
         applierRefuses(sb, "delete mapped_lun=1");
         sb.failNth("targetcli", "delete mapped_lun=1", 0, 1, "no"); },
       "命令执行失败,删除LUN映射失败: exit status 1, 输出: no", json::parse(R"({"1": 1})"),
       json::parse(R"({"1": "ulvo_vol_1"})")},
      {"lun", [](Sandbox& sb) {
         applierRefuses(sb, "luns delete 1");
         sb.failNth("targetcli", "luns delete 1", 0, 1, "no"); },
       "命令执行失败,删除 LUN 失败: exit status 1, 输出: no", json::object(), json::parse(R"({"1": "ulvo_vol_1"})")},
      // As the stock shell fails a line: the mapped LUN line took and stays taken.
      {"lun line",
       [](Sandbox& sb) {
         applierFailsLine(sb, "luns delete 1");
         sb.addFailRule({{"prog", "targetcli"}, {"match", "luns delete 1"}, {"line", true}, {"output", "no"}});
       },
       "命令执行失败,删除 LUN 失败: targetcli: no", json::object(), json::parse(R"({"1": "ulvo_vol_1"})")},
      {"row", [](Sandbox& sb) { failNextWrite(sb, "DELETE", "tbl_mapping"); }, "出现未知错误,删除映射记录失败: ",
       json::object(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol1");
    makeHost(sb, "hosta");
    makeMapping(sb, "vol1", "hosta");
    c.inject(sb);
    Result r = vopa(sb, {"map", "delete", "-v", "vol1"});
    const std::string prefix = "正在删除映射... volume=vol1\n错误: 删除映射失败: " + c.error;
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_EQ(mappedLuns(sb, kT, "hosta"), c.mapped);
    EXPECT_EQ(luns(sb, kT), c.luns);
    EXPECT_TRUE(contains(vopa(sb, {"map", "get"}).out, "| vol1     | hosta  |"));
    const auto row = auditRows(sb).back();
    EXPECT_EQ(row[3], "vol1");
    EXPECT_TRUE(row[4].starts_with("删除[volume=vol1]映射失败！[" + c.error)) << row[4];
    EXPECT_EQ(row[5], "失败");
  }
}

TEST(MappingE2E, RefusalsSendNoScript) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeVolume(sb, "vol2");
  makeHost(sb, "hosta");
  makeHost(sb, "host.dot");
  makeMapping(sb, "vol1", "hosta");
  sb.clearCalls();
  const size_t audits = auditRows(sb).size();

  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool audited;
  };
  const std::string volMsg = "VolumeName: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符";
  const std::vector<Case> cases = {
      {{"map", "create", "-H", "hosta", "-v", "vol1"},
       "正在创建映射... host=hosta volume=vol1\n错误: 创建映射失败: 参数错误,加密卷 vol1 已被主机 hosta 映射\n", true},
      {{"map", "create", "-H", "nohost", "-v", "novol"},
       "正在创建映射... host=nohost volume=novol\n错误: 创建映射失败: 参数错误,加密卷 novol 不存在\n", true},
      {{"map", "create", "-H", "nohost", "-v", "vol2"},
       "正在创建映射... host=nohost volume=vol2\n错误: 创建映射失败: 参数错误,主机 nohost 不存在\n", true},
      {{"map", "delete", "-v", "vol2"}, "正在删除映射... volume=vol2\n错误: 删除映射失败: 参数错误,加密卷 vol2 未被映射\n",
       true},
      // A dotted host name is fine for `host create` but not here.
      {{"map", "create", "-H", "host.dot", "-v", "vol2"},
       "错误: Hostname: 主机名格式不正确，只能包含字母、数字、下划线和连字符\n", false},
      {{"map", "create", "-H", "hosta", "-v", "2vol"}, "错误: " + volMsg + "\n", false},
      {{"map", "create", "-H", "ab", "-v", "2vol"}, "错误: Hostname: 长度不能小于3; " + volMsg + "\n", false},
      {{"map", "delete", "-v", "ab"},
       "错误: Key: 'DeleteMappingParams.VolumeName' Error:Field validation for 'VolumeName' failed on the "
       "'volumename' tag\n",
       false},
      {{"map", "delete", "-v", ""},
       "错误: Key: 'DeleteMappingParams.VolumeName' Error:Field validation for 'VolumeName' failed on the "
       "'required' tag\n",
       false},
      {{"map", "get", "-H", std::string(256, 'h'), "-v", std::string(256, 'v')},
       "错误: Key: 'GetMappingParams.Hostname' Error:Field validation for 'Hostname' failed on the 'max' tag\n"
       "Key: 'GetMappingParams.VolumeName' Error:Field validation for 'VolumeName' failed on the 'max' tag\n",
       false},
      {{"map", "get", "-H", "hosta", "-v", "vol1"}, "错误: 不能同时指定 --host 和 --volume\n", false},
  };
  size_t expectedAudits = audits;
  for (const auto& c : cases) {
    Result r = vopa(sb, c.args);
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
    expectedAudits += c.audited ? 1 : 0;
    EXPECT_EQ(auditRows(sb).size(), expectedAudits) << c.out;
  }
  EXPECT_EQ(sb.calls("targetcli").size(), 0u);
  EXPECT_EQ(auditRows(sb)[audits],
            (std::vector<std::string>{"磁盘加密", "映射", "映射创建", "vol1",
                                      "创建映射[hostname=hosta;volume=vol1]失败！[参数错误,加密卷 vol1 已被主机 hosta 映射]",
                                      "失败"}));
  EXPECT_EQ(sb.run({"map", "create", "-v", "vol2"}).status, 1);  // --host is required
}

// One batch-applier run per command and no targetcli run, whatever the size of the appliance: measured with
// one host and with 100 (hosts and their ACLs put in place directly, half
// on each target), and a mapped volume is seen by its host alone.
TEST(MappingE2E, RunsPerCommandDoNotDependOnTheNumberOfHosts) {
  const std::vector<std::pair<std::string, size_t>> want = {
      {"volume create", 1}, {"host create", 1},  {"host create chap", 1}, {"map create", 1},
      {"map delete", 1},    {"host deletechap", 1}, {"host delete", 1},   {"volume delete", 1},
  };
  for (int others : {0, 99}) {
    SCOPED_TRACE(others + 1);
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol0");  // a TPG LUN the target could hand to new ACLs
    makeHost(sb, "host0");
    makeMapping(sb, "vol0", "host0");
    std::string script, rows;
    for (int i = 1; i <= others; ++i) {
      const std::string name = fmt::format("other{}", i);
      const std::string target = i % 2 ? kT : kC;
      script += fmt::format("cd /iscsi/{}/tpg1/acls\ncreate {} add_mapped_luns=false\n", target, iqn(name));
      rows += fmt::format("INSERT INTO tbl_host (hostname, iqn, chap_username, chap_password) VALUES "
                          "('{}', '{}', '{}', '{}');",
                          name, iqn(name), i % 2 ? "" : "chapuser1", i % 2 ? "" : kPass);
    }
    if (others > 0) {
      ASSERT_EQ(sb.exec({"targetcli"}, script).status, 0);
      execSql(sb, rows);
    }
    const std::string disk = sb.addDisk("vol1", 1ull << 30);
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"volume create", {"volume", "create", "-n", "vol1", "-v", disk}},
        {"host create", {"host", "create", "-n", "hostx", "-i", iqn("hostx")}},
        {"host create chap", {"host", "create", "-n", "hostc", "-i", iqn("hostc"), "-u", "chapuser1", "-p", kPass}},
        {"map create", {"map", "create", "-H", "hostx", "-v", "vol1"}},
        {"map delete", {"map", "delete", "-v", "vol1"}},
        {"host deletechap", {"host", "deletechap", "-n", "hostc"}},
        {"host delete", {"host", "delete", "-n", "hostx"}},
        {"volume delete", {"volume", "delete", "-n", "vol1"}},
    };
    std::vector<std::pair<std::string, size_t>> got;
    for (const auto& [name, args] : commands) {
      sb.clearCalls();
      Result r = vopa(sb, args);
      EXPECT_FALSE(contains(r.out, "错误")) << name << "\n" << r.out;
      got.emplace_back(name, sb.calls("vopa-lio-batch").size());
      EXPECT_TRUE(sb.calls("targetcli").empty()) << name;
      if (name == "map create") {
        // Only hostx sees vol1; host0 still sees only vol0; nobody else anything.
        for (const auto& target : {kT, kC}) {
          const json all = acls(sb, target);
          for (auto it = all.begin(); it != all.end(); ++it) {
            json want = json::object();
            if (it.key() == iqn("hostx")) want = json::parse(R"({"2": 2})");
            if (it.key() == iqn("host0")) want = json::parse(R"({"1": 1})");
            EXPECT_EQ(it.value()["mapped_luns"], want) << it.key();
          }
        }
      }
    }
    EXPECT_EQ(got, want);
  }
}

// A `map create` killed after its TPG LUN step leaves that LUN: the retry uses
// it instead of failing, and no other host gets the volume.
TEST(MappingE2E, RetryUsesTheTpgLunAnInterruptedRunLeft) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hosta");
  makeHost(sb, "hostb");
  ASSERT_EQ(sb.exec({"targetcli"}, createLun(kT, 1)).status, 0);
  sb.clearCalls();
  Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
  EXPECT_EQ(r.out, "正在创建映射... host=hosta volume=vol1\n映射创建成功!\n");
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{createMapped(kT, iqn("hosta"), 1)}));
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "ulvo_vol_1"})"));
  EXPECT_EQ(mappedLuns(sb, kT, "hosta"), json::parse(R"({"1": 1})"));
  EXPECT_EQ(mappedLuns(sb, kT, "hostb"), json::object());
  EXPECT_EQ(sb.query("SELECT volume_name, hostname FROM tbl_mapping"), (Rows{{"vol1", "hosta"}}));
}

// A backstore and TPG LUN made by hand (here over a raw, unencrypted disk).
void foreignLun(Sandbox& sb, const std::string& target, int lun) {
  const std::string disk = sb.addDisk("raw", 1ull << 30);
  const Result r = sb.exec({"targetcli"}, fmt::format("/backstores/block create name=other dev={}\n"
                                                      "/iscsi/{}/tpg1/luns create /backstores/block/other lun={} "
                                                      "add_mapped_luns=false\n",
                                                      disk, target, lun));
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_EQ(luns(sb, target)[std::to_string(lun)], "other");
}

// A new volume never takes a number a TPG LUN holds on either target, so the
// host it is mapped to is given that volume and nothing else.
TEST(MappingE2E, NewVolumeSkipsForeignTpgLunsAndItsHostGetsOnlyIt) {
  Sandbox sb;
  makeTargets(sb);
  ASSERT_NO_FATAL_FAILURE(foreignLun(sb, kT, 1));
  ASSERT_EQ(sb.exec({"targetcli"}, "/iscsi/" + kC + "/tpg1/luns create /backstores/block/other lun=2 add_mapped_luns=false\n").status, 0);
  makeVolume(sb, "vol1");
  EXPECT_EQ(sb.query("SELECT lun FROM tbl_volume WHERE volume_name = 'vol1'"), (Rows{{"3"}}));
  makeHost(sb, "web1");
  makeMapping(sb, "vol1", "web1");
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), json::parse(R"({"3": 3})"));
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "other", "3": "ulvo_vol_3"})"));
  EXPECT_EQ(luns(sb, kC), json::parse(R"({"2": "other"})"));
}

// An object at the volume's number that is not what `map create` would make
// refuses the mapping before any change, names what it exports, and stays;
// so does an ACL without a free mapped LUN number.
TEST(MappingE2E, ForeignObjectAtTheVolumesNumberRefusesTheMapping) {
  struct Case {
    std::string name;
    std::function<void(Sandbox&)> make;  // after vol1 (LUN 1) and web1
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TPG LUN exporting another backstore", [](Sandbox& sb) { foreignLun(sb, kT, 1); },
       "命令执行失败,创建 LUN 失败: target " + kT + " 的 LUN 1 已导出 other，不是 ulvo_vol_1，未作改动\n"},
      {"every mapped LUN number of the host's ACL taken",
       [](Sandbox& sb) {
         foreignLun(sb, kT, 7);
         std::string script;
         for (int m = 0; m <= 255; ++m)
           script += fmt::format("/iscsi/{}/tpg1/acls/{} create mapped_lun={} tpg_lun_or_backstore=7\n", kT,
                                 iqn("web1"), m);
         const Result r = sb.exec({"targetcli"}, script);
         ASSERT_EQ(r.status, 0) << describe(r);
         ASSERT_EQ(mappedLuns(sb, kT, "web1").size(), 256u);
       },
       "命令执行失败,创建LUN映射失败: ACL " + iqn("web1") + " 的 mapped_lun 0 至 255 均已占用，未作改动\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    makeTargets(sb);
    makeVolume(sb, "vol1");
    makeHost(sb, "web1");
    ASSERT_NO_FATAL_FAILURE(c.make(sb));
    const json before = sb.targetState();
    sb.clearCalls();
    Result r = vopa(sb, {"map", "create", "-H", "web1", "-v", "vol1"});
    EXPECT_EQ(r.out, "正在创建映射... host=web1 volume=vol1\n错误: 创建映射失败: " + c.error);
    EXPECT_EQ(sb.targetState(), before);
    EXPECT_EQ(scripts(sb), std::vector<std::string>{});
    EXPECT_EQ(sb.query("SELECT * FROM tbl_mapping"), Rows{});
    EXPECT_EQ(auditRows(sb).back()[5], "失败");
  }
}

// Someone else's mapped LUN at the volume's number stays as it is: the host
// is given the volume under the lowest free number instead.
TEST(MappingE2E, ForeignMappedLunAtTheVolumesNumberIsLeftAndAnotherNumberTaken) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "web1");
  foreignLun(sb, kT, 7);
  const Result r = sb.exec(
      {"targetcli"}, fmt::format("/iscsi/{}/tpg1/acls/{} create mapped_lun=1 tpg_lun_or_backstore=7\n", kT, iqn("web1")));
  ASSERT_EQ(r.status, 0) << describe(r);
  makeMapping(sb, "vol1", "web1");
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), json::parse(R"({"0": 1, "1": 7})"));
  EXPECT_EQ(sb.query("SELECT mapped_lun FROM tbl_mapping WHERE volume_name = 'vol1'"), (Rows{{"0"}}));
}

// Volume rows whose numbers push the next volume's LUN to `lun`; removed
// again once it is made.
void volumeAt(Sandbox& sb, const std::string& name, int lun) {
  execSql(sb, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO tbl_volume (volume_name, lun, device, key, size) "
                          "SELECT 'pad' || i, i, '/dev/pad' || i, 'k', 1 FROM n "
                          "WHERE i NOT IN (SELECT lun FROM tbl_volume)",
                          lun - 1));
  makeVolume(sb, name);
  execSql(sb, "DELETE FROM tbl_volume WHERE volume_name LIKE 'pad%'");
  ASSERT_EQ(sb.query(fmt::format("SELECT lun FROM tbl_volume WHERE volume_name = '{}'", name)),
            (Rows{{std::to_string(lun)}}));
}

json mappingsDoc(Sandbox& sb) {
  Result r = vopa(sb, {"-o", "json", "map", "get"});
  return json::parse(r.out)["result"]["mappings"];
}

// rtslib takes no mapped LUN above 255: a volume of a higher number is
// mapped under the lowest number its host's ACL has free, the row keeps that
// number, the listing shows it, and a rebuild after a wipe brings back the
// same one. The volume keeps its own number as its TPG LUN.
TEST(MappingE2E, AVolumeAbove255IsMappedUnderALowFreeNumberThatSurvivesARebuild) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);  // both targets, as a fresh appliance has them
  makeVolume(sb, "vol1");
  makeHost(sb, "web1");
  makeMapping(sb, "vol1", "web1");  // mapped LUN 1: the numbering of every existing appliance
  ASSERT_NO_FATAL_FAILURE(volumeAt(sb, "big", 300));

  sb.clearCalls();
  Result r = vopa(sb, {"-o", "json", "map", "create", "-H", "web1", "-v", "big"});
  const json made = json::parse(r.out);
  EXPECT_EQ(made["ok"], true) << r.out;
  EXPECT_EQ(made["result"], json({{"volume", "big"}, {"host", "web1"}, {"lun", 0}, {"target", kT}}));
  EXPECT_EQ(shellRuns(sb), 1u);
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "ulvo_vol_1", "300": "ulvo_vol_300"})"));
  const json want = json::parse(R"({"0": 300, "1": 1})");
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), want);
  EXPECT_EQ(sb.query("SELECT volume_name, mapped_lun FROM tbl_mapping ORDER BY volume_name"),
            (Rows{{"big", "0"}, {"vol1", "1"}}));
  EXPECT_EQ(mappingsDoc(sb), json::parse(R"([{"volume": "big", "host": "web1", "lun": 0, "target": ")" + kT +
                                         R"("}, {"volume": "vol1", "host": "web1", "lun": 1, "target": ")" + kT +
                                         R"("}])"));

  Result dry = sb.run({"rebuild", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << describe(dry);

  sb.wipeTarget();
  Result rebuilt = sb.run({"rebuild"});
  EXPECT_EQ(rebuilt.status, 0) << describe(rebuilt);
  EXPECT_TRUE(contains(rebuilt.out, "    已创建 mapped_lun: 0\n")) << rebuilt.out;
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), want);
  EXPECT_EQ(sb.run({"rebuild", "--dry-run"}).status, 0);

  r = vopa(sb, {"-o", "json", "map", "delete", "-v", "big"});
  EXPECT_EQ(json::parse(r.out)["result"], json({{"volume", "big"}, {"host", "web1"}, {"lun", 0}, {"target", kT}}))
      << r.out;
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), json::parse(R"({"1": 1})"));
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "ulvo_vol_1"})"));
  EXPECT_EQ(mappingsDoc(sb).size(), 1u);
}

// A mapping row of an older release has no number: it means the volume's
// LUN, to the listing, the rebuild and the delete alike.
TEST(MappingE2E, ARowWithoutANumberMeansTheVolumesLun) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);  // both targets, as a fresh appliance has them
  makeVolume(sb, "vol1");
  makeVolume(sb, "vol2");
  makeHost(sb, "web1");
  makeMapping(sb, "vol2", "web1");
  execSql(sb, "UPDATE tbl_mapping SET mapped_lun = NULL");
  ASSERT_EQ(sb.query("SELECT mapped_lun IS NULL FROM tbl_mapping"), (Rows{{"1"}}));
  EXPECT_EQ(mappingsDoc(sb)[0]["lun"], 2);
  Result dry = sb.run({"rebuild", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << describe(dry);
  makeMapping(sb, "vol1", "web1");
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), json::parse(R"({"1": 1, "2": 2})"));
  Result r = vopa(sb, {"map", "delete", "-v", "vol2"});
  EXPECT_TRUE(contains(r.out, "映射删除成功!")) << describe(r);
  EXPECT_EQ(mappedLuns(sb, kT, "web1"), json::parse(R"({"1": 1})"));
  EXPECT_EQ(luns(sb, kT), json::parse(R"({"1": "ulvo_vol_1"})"));
}

TEST(MappingE2E, GetOnAnEmptyAppliancePrintsTheHeaderOnlyTable) {
  Sandbox sb;
  EXPECT_EQ(vopa(sb, {"map", "get"}).out, "\n映射列表 (共 0 个):\n" + kEmptyTable);
}

TEST(MappingE2E, BusyLockChangesNothing) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hosta");
  sb.clearCalls();
  const json before = sb.targetState();
  auto hold = sb.holdTargetLock();
  Result r = vopa(sb, {"map", "create", "-H", "hosta", "-v", "vol1"});
  EXPECT_EQ(r.out,
            "正在创建映射... host=hosta volume=vol1\n错误: 创建映射失败: 命令执行失败,创建 LUN 失败: "
            "命令执行失败,targetcli 正在被占用,请稍后重试, 输出: \n");
  EXPECT_EQ(sb.calls("targetcli").size(), 0u);
  EXPECT_EQ(sb.targetState(), before);
  EXPECT_EQ(sb.query("SELECT * FROM tbl_mapping"), Rows{});
}

}  // namespace
}  // namespace vopa::e2e::hostmap
