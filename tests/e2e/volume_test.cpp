// `vopa volume` on the simulated appliance: the device-mapper device, the
// backstore and the row appear and go together, failures leave nothing
// behind, and the data key stays where it belongs.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox.h"

using vopa::e2e::Call;
using vopa::e2e::Result;
using vopa::e2e::Sandbox;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string describe(const Result& r) { return fmt::format("status {}\nstdout:\n{}stderr:\n{}", r.status, r.out, r.err); }

std::vector<std::vector<std::string>> auditRows(const Sandbox& sb) {
  return sb.query("SELECT action, target, detail, result FROM tbl_audit_log ORDER BY id");
}

// The crypt table's key field of a device-mapper device.
std::string dmKey(const Sandbox& sb, const std::string& name) {
  std::string table = sb.dmState().at(name).at("table").get<std::string>();
  std::vector<std::string> f;
  size_t pos = 0;
  while (pos <= table.size()) {
    size_t sp = table.find(' ', pos);
    if (sp == std::string::npos) sp = table.size();
    f.push_back(table.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return f.at(4);
}

TEST(Volume, CreateListDeleteRoundTrip) {
  Sandbox sb;
  const std::string disk = sb.addDisk("sdb", 10 * GiB);
  Result c = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
  ASSERT_EQ(c.status, 0) << describe(c);
  EXPECT_EQ(c.out, "正在创建加密卷...\n加密卷创建成功!\n加密卷名: vol1\n物理卷: /dev/simdisk/sdb\n算法: zorp-bexa\n");
  EXPECT_EQ(c.err, "");

  // Device, backstore and row agree.
  const std::string key = dmKey(sb, "ulvo_vol_1");
  EXPECT_EQ(sb.dmState()["ulvo_vol_1"]["table"], "0 20971520 crypt zorp-yumo-plain64 " + key + " 0 /dev/simdisk/sdb 0");
  EXPECT_EQ(sb.targetState()["backstores"]["ulvo_vol_1"]["dev"], "/dev/mapper/ulvo_vol_1");
  EXPECT_EQ(sb.query("SELECT volume_name, lun, device, key, size, algorithm FROM tbl_volume"),
            (std::vector<std::vector<std::string>>{
                {"vol1", "1", "/dev/simdisk/sdb", key, "10", "zorp-yumo-plain64"}}));
  // The table went in on standard input, not as an argument.
  // The first call is the read of the devices in use, before any change.
  auto dm = sb.calls("dmsetup");
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].argv[0], "info");
  EXPECT_EQ(dm[1].argv, (std::vector<std::string>{"create", "ulvo_vol_1"}));

  Result d = sb.run({"volume", "delete", "-n", "vol1"});
  ASSERT_EQ(d.status, 0) << describe(d);
  // The key leaves the device and the row for a root-only file, named.
  const std::string kept = "/mdata/db/kept-keys/ulvo_vol_1-";
  EXPECT_TRUE(d.out.starts_with("正在删除加密卷: vol1\n加密卷删除成功!\n其密钥表已保存到 " + kept)) << d.out;
  EXPECT_TRUE(sb.dmState().empty());
  EXPECT_TRUE(sb.targetState()["backstores"].empty());
  EXPECT_TRUE(sb.query("SELECT * FROM tbl_volume").empty());
  EXPECT_EQ(sb.run({"volume", "get"}).out, "正在查询加密卷列表...\n没有找到加密卷\n");

  auto audit = auditRows(sb);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_TRUE(audit[1][2].starts_with("删除加密卷[vol1]成功！密钥表已保存到 " + kept)) << audit[1][2];
  audit[1][2] = "删除加密卷[vol1]成功！";
  EXPECT_EQ(audit, (std::vector<std::vector<std::string>>{
                       {"加密卷创建", "vol1", "创建加密卷[vol1]成功！", "成功"},
                       {"加密卷删除", "vol1", "删除加密卷[vol1]成功！", "成功"}}));
  // A freed LUN is handed out again.
  ASSERT_EQ(sb.run({"volume", "create", "-n", "vol2", "-v", disk}).status, 0);
  EXPECT_TRUE(sb.dmState().contains("ulvo_vol_1"));
}

TEST(Volume, ListingTable) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"volume", "create", "-n", "data-archive_2024", "-v", sb.addDisk("a", 3 * GiB / 2), "-a", "fenu-ecb"})
                .status,
            0);
  ASSERT_EQ(sb.run({"volume", "create", "-n", "Backup", "-v", sb.addDisk("b", 12 * GiB)}).status, 0);
  ASSERT_EQ(sb.run({"volume", "create", "-n", "cold", "-v", sb.addDisk("c", 2 * GiB), "-a", "hwac"}).status, 0);
  // Rows written by an older release with the ciphers that have display names.
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"INSERT INTO tbl_volume (volume_name, lun, device, key, size, algorithm) "
                  "VALUES ('legacy1', 10, '/dev/sdx', 'k', 100, 'aes-xts-plain64'), "
                  "('legacy2', 11, '/dev/sdy', 'k', 2048, 'sm4-xts-plain64')\"")
                .status,
            0);
  Result g = sb.run({"volume", "get"});
  ASSERT_EQ(g.status, 0) << describe(g);
  EXPECT_EQ(g.out,
            "正在查询加密卷列表...\n"
            "\n加密卷列表 (共 5 个):\n"
            "+-------------------+-------+----------------+-----------------------------+------+----------+\n"
            "| 加密卷名          | LUN号 | 物理卷         | 算法                        | 密钥 | 大小(GB) |\n"
            "+-------------------+-------+----------------+-----------------------------+------+----------+\n"
            "| Backup            |     2 | /dev/simdisk/b | zorp-yumo-plain64           | **** |       12 |\n"
            "| cold              |     3 | /dev/simdisk/c | zorp-yumo-plain64           | **** |        2 |\n"
            "| data-archive_2024 |     1 | /dev/simdisk/a | capi:fenu(ecb(sm4))-plain64 | **** |        1 |\n"
            "| legacy1           |    10 | /dev/sdx       | aes256                      | **** |      100 |\n"
            "| legacy2           |    11 | /dev/sdy       | sm4                         | **** |     2048 |\n"
            "+-------------------+-------+----------------+-----------------------------+------+----------+\n");
}

TEST(Volume, FlagsAndValidation) {
  Sandbox sb;
  const std::string disk = sb.addDisk("sdb", GiB);
  const std::string nameMsg = "VolumeName: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符";
  const std::string devMsg =
      "PhysicalVolume: 物理卷格式不正确，必须以/dev/开头，只能包含字母、数字、斜杠、下划线和连字符";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"create", "-n", "ab", "-v", disk}, "错误: " + nameMsg + "\n"},
      {{"create", "-n", "1vol", "-v", disk}, "错误: " + nameMsg + "\n"},
      {{"create", "-n", std::string(33, 'v'), "-v", disk}, "错误: " + nameMsg + "\n"},
      {{"create", "-n", "vol1", "-v", "sdb"}, "错误: " + devMsg + "\n"},
      {{"create", "-n", "vol1", "-v", "/dev/sd b"}, "错误: " + devMsg + "\n"},
      {{"create", "-n", "", "-v", ""}, "错误: VolumeName: 该字段为必填项; PhysicalVolume: 该字段为必填项\n"},
      {{"create", "-n", "a", "-v", "x"}, "错误: " + nameMsg + "; " + devMsg + "\n"},
      {{"delete", "-n", "ab"}, "错误: " + nameMsg + "\n"},
      {{"delete", "--name", ""}, "错误: VolumeName: 该字段为必填项\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"volume"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(args, " "));
  }
  EXPECT_TRUE(sb.calls().empty());

  // Device paths that pass the check reach the tools.
  for (const char* dev : {"/dev/sdb1", "/dev/mapper/x_y"}) {
    Result r = sb.run({"volume", "create", "-n", "vol1", "-v", dev});
    EXPECT_TRUE(contains(r.out, "错误: 创建加密卷失败: 命令执行失败,获取设备大小失败: exit status 1")) << r.out;
  }
  EXPECT_EQ(auditRows(sb).size(), 2u);  // none for the refused command lines

  // Required flags are the parser's business.
  for (std::vector<std::string> args : {std::vector<std::string>{"volume", "create", "-n", "vol1"},
                                        std::vector<std::string>{"volume", "delete"},
                                        std::vector<std::string>{"volume", "get", "-v"}}) {
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
  }
  Result help = sb.run({"volume", "create", "--help"});
  EXPECT_TRUE(contains(help.out, "算法(可选) (算法支持：zorp-bexa/fenu-cbc/fenu-ecb，默认 zorp-bexa)")) << help.out;
}

TEST(Volume, AlgorithmNames) {
  Sandbox sb;
  struct Case {
    std::string name;
    std::string cipher;  // empty: refused at the key step
  };
  const Case cases[] = {
      {"zorp-bexa", "zorp-yumo-plain64"},       {"hwac", "zorp-yumo-plain64"},
      {"fenu-cbc", "capi:fenu(cbc(sm4))-plain64"}, {"fenu-ecb", "capi:fenu(ecb(sm4))-plain64"},
      {"aes256", ""}, {"sm4", ""}, {"AES", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string vol = fmt::format("vol{}", ++n);
    Result r = sb.run({"volume", "create", "-n", vol, "-v", sb.addDisk(vol, GiB), "-a", c.name});
    if (c.cipher.empty()) {
      const std::string cipher = c.name == "sm4" ? "sm4-xts-plain64" : "aes-xts-plain64";
      EXPECT_EQ(r.out, "正在创建加密卷...\n错误: 创建加密卷失败: 命令执行失败,不支持的算法: " + cipher + "\n") << c.name;
      EXPECT_EQ(auditRows(sb).back(),
                (std::vector<std::string>{"加密卷创建", vol, "创建加密卷[" + vol + "]失败！[命令执行失败,不支持的算法: " + cipher + "]",
                                          "失败"}));
    } else {
      EXPECT_TRUE(contains(r.out, "算法: " + c.name + "\n")) << r.out;
      EXPECT_EQ(sb.query("SELECT algorithm FROM tbl_volume WHERE volume_name = '" + vol + "'"),
                (std::vector<std::vector<std::string>>{{c.cipher}}));
    }
  }
  // Software keys for zorp, HSM keys through fenu with the configured address.
  auto fenu = sb.calls("fenu");
  ASSERT_EQ(fenu.size(), 2u);
  EXPECT_EQ(fenu[0].argv, (std::vector<std::string>{Sandbox::kHsmAddress, "symkey", "-a", "cbc(sm4)", "-f", "hex", "kek",
                                                    "--idx", "2"}));
  EXPECT_EQ(fenu[1].argv[3], "ecb(sm4)");
  EXPECT_EQ(sb.dmState().size(), 4u);

  // The configured default is used without -a, and shown in the help.
  sb.setConfig(sb.defaultConfig() + "EncryptionAlgorithm = \"fenu-cbc\"\n");
  EXPECT_TRUE(contains(sb.run({"volume", "create", "-h"}).out, "默认 fenu-cbc)"));
  Result r = sb.run({"volume", "create", "-n", "volx", "-v", sb.addDisk("x", GiB)});
  EXPECT_TRUE(contains(r.out, "算法: fenu-cbc\n")) << r.out;
  EXPECT_EQ(sb.calls("fenu").size(), 3u);
}

TEST(Volume, FailedCreationLeavesNothingBehind) {
  Sandbox sb;
  const std::string disk = sb.addDisk("sdb", 4 * GiB);
  ASSERT_EQ(sb.run({"volume", "get"}).status, 0);  // tables exist

  // The backstore step fails: the device goes again.
  // The applier fails the line, and targetcli the line sent again alone.
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "create name=ulvo_vol_1"}, {"output", "no"}});
  sb.failNth("targetcli", "create name=ulvo_vol_1", 1, 1, "Storage object block/ulvo_vol_1 exists");
  Result r = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
  EXPECT_EQ(r.out,
            "正在创建加密卷...\n错误: 创建加密卷失败: 命令执行失败,创建 backstore 失败: exit status 1, 输出: Storage "
            "object block/ulvo_vol_1 exists\n\n");
  // The devices are read back after the undo.
  auto dm = sb.calls("dmsetup");
  ASSERT_EQ(dm.size(), 4u);
  EXPECT_EQ(dm[2].argv, (std::vector<std::string>{"remove", "ulvo_vol_1"}));
  EXPECT_EQ(dm[3].argv.at(0), "info");

  // The row cannot be written: backstore, then device, are taken down.
  sb.clearFailures();
  sb.clearCalls();
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"CREATE TRIGGER full BEFORE INSERT ON tbl_volume "
                  "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END\"")
                .status,
            0);
  r = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
  EXPECT_EQ(r.out, "正在创建加密卷...\n错误: 创建加密卷失败: 出现未知错误,插入加密卷记录失败: database or disk is full\n");
  std::vector<std::string> order;
  for (const Call& c : sb.calls()) order.push_back(c.prog + (c.argv.empty() ? "" : " " + c.argv[0]) +
                                                    (c.prog == "targetcli" ? " " + c.input.substr(c.input.find(' ') + 1, 6) : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"dmsetup info", "blockdev --getsz", "dmsetup create", "vopa-lio-batch",
                                             "targetcli delete", "dmsetup remove", "dmsetup info"}));
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"DROP TRIGGER full\"").status, 0);

  // Another admin is in the target shell: refused at once, device removed.
  sb.clearCalls();
  {
    auto hold = sb.holdTargetLock();
    r = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
  }
  EXPECT_EQ(r.out,
            "正在创建加密卷...\n错误: 创建加密卷失败: 命令执行失败,创建 backstore 失败: 命令执行失败,targetcli "
            "正在被占用,请稍后重试, 输出: \n");
  EXPECT_TRUE(sb.calls("targetcli").empty());

  EXPECT_TRUE(sb.dmState().empty());
  EXPECT_TRUE(sb.targetState()["backstores"].empty());
  EXPECT_TRUE(sb.query("SELECT * FROM tbl_volume").empty());
  auto audit = auditRows(sb);
  ASSERT_EQ(audit.size(), 3u);
  for (const auto& row : audit) EXPECT_EQ(row[3], "失败");

  // With the lock free again the same command goes through.
  EXPECT_TRUE(contains(sb.run({"volume", "create", "-n", "vol1", "-v", disk}).out, "加密卷创建成功!"));
}

// A volume asked for again is "exists" only on its disk with its algorithm:
// by name, or by cipher for rows of releases that stored only the cipher;
// without -a the configured default is what is asked. Anything else is a
// conflict. Either way nothing is made.
TEST(Volume, AskedAgainItIsExistsOnlyWithTheSameAlgorithm) {
  Sandbox sb;
  const struct {
    std::string name;
    std::string algorithm;  // empty: the default, zorp-bexa
    bool oldRow;            // the name dropped, as an older release stored it
  } volumes[] = {{"vola", "", false}, {"volb", "hwac", false}, {"volc", "fenu-cbc", true}, {"vold", "hwac", true}};
  for (const auto& v : volumes) {
    std::vector<std::string> args{"volume", "create", "-n", v.name, "-v", sb.addDisk(v.name, GiB)};
    if (!v.algorithm.empty()) args.insert(args.end(), {"-a", v.algorithm});
    ASSERT_TRUE(contains(sb.run(args).out, "加密卷创建成功!")) << v.name;
    if (v.oldRow) {
      ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"UPDATE tbl_volume SET algorithm_name = '' WHERE volume_name = '" +
                      v.name + "'\"")
                    .status,
                0);
    }
  }
  const auto rows = sb.query("SELECT * FROM tbl_volume ORDER BY volume_name");
  const nlohmann::json target = sb.targetState(), dm = sb.dmState();
  sb.clearCalls();
  const struct {
    std::string name, algorithm;
    const char* kind;
    std::string detail;
  } cases[] = {
      {"vola", "", "exists", "加密卷名 vola 已存在"},
      {"vola", "zorp-bexa", "exists", "加密卷名 vola 已存在"},
      {"vola", "hwac", "conflict", "加密卷名 vola 已存在，其算法为 zorp-bexa"},  // the same cipher
      {"vola", "fenu-ecb", "conflict", "加密卷名 vola 已存在，其算法为 zorp-bexa"},
      {"volb", "", "conflict", "加密卷名 volb 已存在，其算法为 hwac"},
      {"volb", "hwac", "exists", "加密卷名 volb 已存在"},
      {"volc", "fenu-cbc", "exists", "加密卷名 volc 已存在"},
      {"volc", "", "conflict", "加密卷名 volc 已存在，其算法为 fenu-cbc"},
      {"vold", "", "exists", "加密卷名 vold 已存在"},  // only the cipher to compare
      {"vold", "fenu-ecb", "conflict", "加密卷名 vold 已存在，其算法为 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -a " + c.algorithm);
    std::vector<std::string> args{"-o", "json", "volume", "create", "-n", c.name, "-v", "/dev/simdisk/" + c.name};
    if (!c.algorithm.empty()) args.insert(args.end(), {"-a", c.algorithm});
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << describe(r);
    EXPECT_EQ(doc["error"]["kind"], c.kind) << doc.dump();
    EXPECT_EQ(doc["error"]["code"], 1012) << doc.dump();
    EXPECT_TRUE(doc["error"]["detail"].get<std::string>().starts_with(c.detail)) << doc.dump();
    if (std::string(c.kind) == "exists") { EXPECT_EQ(doc["error"]["detail"], c.detail) << doc.dump(); }
  }
  EXPECT_TRUE(sb.calls("dmsetup").empty());
  EXPECT_TRUE(sb.calls("targetcli").empty());
  EXPECT_TRUE(sb.calls("fenu").empty());
  EXPECT_EQ(sb.query("SELECT * FROM tbl_volume ORDER BY volume_name"), rows);
  EXPECT_EQ(sb.targetState(), target);
  EXPECT_EQ(sb.dmState(), dm);
}

TEST(Volume, ConflictsAndRemovalRules) {
  Sandbox sb;
  const std::string disk = sb.addDisk("sdb", GiB);
  ASSERT_EQ(sb.run({"volume", "create", "-n", "vol1", "-v", disk}).status, 0);
  sb.clearCalls();
  EXPECT_EQ(sb.run({"volume", "create", "-n", "vol1", "-v", sb.addDisk("sdc", GiB)}).out,
            "正在创建加密卷...\n错误: 创建加密卷失败: 参数错误,加密卷名 vol1 已存在\n");
  EXPECT_EQ(sb.run({"volume", "create", "-n", "vol2", "-v", disk}).out,
            "正在创建加密卷...\n错误: 创建加密卷失败: 参数错误,设备 /dev/simdisk/sdb 已被加密卷 vol1 使用\n");
  EXPECT_EQ(sb.run({"volume", "delete", "-n", "nosuch"}).out,
            "正在删除加密卷: nosuch\n错误: 删除加密卷失败: 参数错误,加密卷 nosuch 不存在\n");

  // A mapped volume is refused before any tool runs.
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"INSERT INTO tbl_mapping (volume_name, hostname) VALUES ('vol1', 'h1')\"")
                .status,
            0);
  EXPECT_EQ(sb.run({"volume", "delete", "-n", "vol1"}).out,
            "正在删除加密卷: vol1\n错误: 删除加密卷失败: 参数错误,删除加密卷前需要先删除映射关系\n");
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_TRUE(sb.dmState().contains("ulvo_vol_1"));
  EXPECT_EQ(auditRows(sb).back(),
            (std::vector<std::string>{"加密卷删除", "vol1", "删除加密卷[vol1]失败！[参数错误,删除加密卷前需要先删除映射关系]",
                                      "失败"}));

  // A removal that stops half way keeps the row for a later attempt.
  ASSERT_EQ(sb.sh("sqlite3 /mdata/db/vopa.db \"DELETE FROM tbl_mapping\"").status, 0);
  sb.failNth("dmsetup", "remove ulvo_vol_1", 1, 1, "device-mapper: remove ioctl on ulvo_vol_1  failed: Device or resource busy");
  Result half = sb.run({"volume", "delete", "-n", "vol1"});
  EXPECT_TRUE(contains(half.out, "错误: 删除加密卷失败: 命令执行失败,删除加密卷失败: exit status 1, 输出: device-mapper"))
      << half.out;
  EXPECT_TRUE(sb.targetState()["backstores"].empty());
  EXPECT_EQ(sb.query("SELECT volume_name FROM tbl_volume").size(), 1u);
}

// The data key lives in the device table and the database row, nowhere else.
TEST(Volume, KeyNeverReachesArgvLogOutputOrAudit) {
  Sandbox sb;
  std::vector<Result> results;
  results.push_back(sb.run({"volume", "create", "-n", "soft1", "-v", sb.addDisk("a", GiB)}));
  results.push_back(sb.run({"volume", "create", "-n", "hsm1", "-v", sb.addDisk("b", GiB), "-a", "fenu-cbc"}));
  // A refused table: its key was made and must vanish with the failure.
  sb.failNth("dmsetup", "create ulvo_vol_3", 1, 1, "device-mapper: reload ioctl on ulvo_vol_3  failed: Invalid argument");
  results.push_back(sb.run({"volume", "create", "-n", "bad1", "-v", sb.addDisk("c", GiB)}));
  results.push_back(sb.run({"volume", "get"}));
  results.push_back(sb.run({"volume", "delete", "-n", "soft1"}));
  results.push_back(sb.run({"log", "get"}));

  // Every key ever made: each went to dmsetup create on standard input.
  std::vector<std::string> keys;
  for (const Call& c : sb.calls("dmsetup")) {
    if (c.argv.at(0) != "create") continue;
    const std::string prefix = " crypt ";
    size_t at = c.input.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.input;
    size_t keyAt = c.input.find(' ', at + prefix.size()) + 1;
    keys.push_back(c.input.substr(keyAt, c.input.find(' ', keyAt) - keyAt));
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(sb.query("SELECT key FROM tbl_volume"), (std::vector<std::vector<std::string>>{{keys[1]}}));  // hsm1

  const std::string log = sb.log();
  ASSERT_TRUE(contains(log, "level=trace msg=\"exec cmd: dmsetup, [create ulvo_vol_")) << log;
  const auto audit = sb.query("SELECT operator, module, category, action, target, detail, result FROM tbl_audit_log");
  for (const auto& key : keys) {
    ASSERT_EQ(key.size(), 32u) << key;
    // The stand-ins' own call log holds the table and fenu's output: that is
    // the tools' business; what vopa passes as arguments is ours.
    for (const Call& c : sb.calls()) EXPECT_FALSE(contains(fmt::format("{}", fmt::join(c.argv, " ")), key)) << c.prog;
    EXPECT_FALSE(contains(log, key));
    for (const auto& r : results) {
      EXPECT_FALSE(contains(r.out, key)) << r.out;
      EXPECT_FALSE(contains(r.err, key));
    }
    for (const auto& row : audit)
      for (const auto& cell : row) EXPECT_FALSE(contains(cell, key));
  }
  EXPECT_EQ(results[2].out,
            "正在创建加密卷...\n错误: 创建加密卷失败: 命令执行失败,创建加密卷失败: exit status 1, 输出: device-mapper: "
            "reload ioctl on ulvo_vol_3  failed: Invalid argument\n\n");
}

TEST(Volume, UnreadableConfigurationStopsEveryCommandAtStart) {
  Sandbox sb;
  sb.setConfig(sb.defaultConfig() + "KeyLength = \"16\"\n");
  Result r = sb.run({"volume", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("错误: 加载配置失败: ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(contains(r.err, "无法加载配置文件")) << r.err;
}

// One disk, one volume, whatever the disk is called; a volume's own mapped
// device and a mounted disk are not disks to encrypt. Real loop devices.
TEST(Volume, DiskIdentityAndDisksInUse) {
  Sandbox sb;
  const std::string loop = sb.addLoopDisk(GiB);
  ASSERT_TRUE(contains(sb.run({"volume", "create", "-n", "vol1", "-v", loop}).out, "加密卷创建成功!"));
  ASSERT_EQ(::symlink(loop.c_str(), (sb.dir() + "/fs/dev-simdisk/by-id-disk1").c_str()), 0);
  sb.clearCalls();
  const std::string refused = "正在创建加密卷...\n错误: 创建加密卷失败: 参数错误,";
  EXPECT_EQ(sb.run({"volume", "create", "-n", "vol2", "-v", "/dev/simdisk/by-id-disk1"}).out,
            refused + "设备 /dev/simdisk/by-id-disk1 已被加密卷 vol1 使用\n");
  EXPECT_EQ(sb.run({"volume", "create", "-n", "vol2", "-v", "/dev/mapper/ulvo_vol_1"}).out,
            refused + "设备 /dev/mapper/ulvo_vol_1 是加密卷的映射设备 ulvo_vol_1\n");

  const std::string other = sb.addLoopDisk(GiB);
  ASSERT_EQ(sb.exec({"mkfs.ext4", "-q", other}).status, 0);
  Result mounted = sb.sh(fmt::format("mkdir -p /run/data && mount {} /run/data && {} volume create -n vol2 -v {}",
                                     other, VOPA_BINARY, other));
  EXPECT_EQ(mounted.out, refused + "设备 " + other + " 已挂载于 /run/data\n") << describe(mounted);
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_EQ(sb.query("SELECT volume_name, device FROM tbl_volume"),
            (std::vector<std::vector<std::string>>{{"vol1", loop}}));

  // Unmounted (the mount went with that run), the disk is free.
  EXPECT_TRUE(contains(sb.run({"volume", "create", "-n", "vol2", "-v", other}).out, "加密卷创建成功!"));
}

// A run killed after `dmsetup create` leaves ulvo_vol_N without a row: later
// volumes take other numbers and the leftover is not touched. A stale
// backstore of a free number makes the creation fail, never succeed over it.
TEST(Volume, LeftoversOfKilledRunsAreNeverReused) {
  Sandbox sb;
  const std::string raw = sb.addDisk("raw", GiB);
  ASSERT_EQ(sb.exec({"dmsetup", "create", "ulvo_vol_1", "--table",
                     "0 2097152 crypt zorp-yumo-plain64 00112233445566778899aabbccddeeff 0 " + raw + " 0"})
                .status,
            0);
  const std::string disk = sb.addDisk("sdb", GiB);
  Result r = sb.run({"volume", "create", "-n", "vol2", "-v", disk});
  ASSERT_TRUE(contains(r.out, "加密卷创建成功!")) << describe(r);
  EXPECT_EQ(sb.query("SELECT lun FROM tbl_volume"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(contains(sb.dmState()["ulvo_vol_1"]["table"].get<std::string>(), raw));

  // A backstore ulvo_vol_3 on the raw disk, with no device behind the name,
  // and a target shell that exits 0 after a failed line: the new volume either
  // skips the number or fails, never reports success over the raw disk.
  std::ofstream(sb.dir() + "/sim.json") << R"({"targetcli": "stock"})";
  ASSERT_EQ(sb.exec({"targetcli"}, "cd /backstores/block\ncreate name=ulvo_vol_3 dev=" + raw + "\n").status, 0);
  sb.clearCalls();
  r = sb.run({"volume", "create", "-n", "vol3", "-v", sb.addDisk("sdc", GiB)});
  EXPECT_EQ(sb.targetState()["backstores"]["ulvo_vol_3"]["dev"], raw);
  EXPECT_FALSE(sb.dmState().contains("ulvo_vol_3"));
  const auto rows = sb.query("SELECT volume_name, lun FROM tbl_volume ORDER BY lun");
  if (contains(r.out, "加密卷创建成功!")) {
    ASSERT_EQ(rows.size(), 2u);
    const std::string lun = rows[1][1];
    EXPECT_NE(lun, "3");
    EXPECT_EQ(sb.targetState()["backstores"]["ulvo_vol_" + lun]["dev"], "/dev/mapper/ulvo_vol_" + lun);
  } else {
    EXPECT_TRUE(contains(r.out, "错误: 创建加密卷失败: 命令执行失败,创建 backstore 失败: ")) << r.out;
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"vol2", "2"}}));
  }
}

// A tool that did its work but outlived the time limit: what it made is
// this run's and goes again, so the next volume create is not blocked by it.
// The target shell's limit is its own configuration key.
TEST(Volume, StepCutOffByTheTimeLimitIsUndone) {
  const struct {
    const char* prog;
    const char* iscsiKey;  // a line added to the [iscsi] section
    int hang;
    const char* limit;
    bool applier;  // the batch applier configured
  } cases[] = {
      {"dmsetup", "", 12, "命令执行超时（10s）", true},
      // A batch's limit grows with its lines.
      {"vopa-lio-batch", "targetcliTimeout = 2\n", 5, "命令执行超时（2.25s）", true},
      {"targetcli", "targetcliTimeout = 2\n", 5, "命令执行超时（2s）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    Sandbox sb;
    if (!c.applier) sb.setBatchApplier("");
    std::string config = sb.defaultConfig();
    config.insert(config.find("[iscsi]\n") + 8, c.iscsiKey);
    sb.setConfig(config);
    const std::string disk = sb.addDisk("sdb", GiB);
    sb.addFailRule({{"prog", c.prog}, {"match", "create"}, {"nth", 1}, {"pass", true}, {"hang", c.hang}});
    Result r = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
    EXPECT_TRUE(contains(r.out, c.limit)) << describe(r);
    EXPECT_FALSE(contains(r.out, "加密卷创建成功!")) << describe(r);
    EXPECT_TRUE(sb.dmState().empty());
    EXPECT_TRUE(sb.targetState()["backstores"].empty());
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_volume")[0][0], "0");
    sb.clearFailures();
    r = sb.run({"volume", "create", "-n", "vol1", "-v", disk});
    EXPECT_TRUE(contains(r.out, "加密卷创建成功!")) << describe(r);
  }
}

TEST(Volume, RealBlockDeviceSize) {
  Sandbox sb;
  const std::string loop = sb.addLoopDisk(2 * GiB + 512 * 1024 * 1024);
  Result r = sb.run({"volume", "create", "-n", "onloop", "-v", loop});
  ASSERT_TRUE(contains(r.out, "加密卷创建成功!")) << describe(r);
  EXPECT_EQ(sb.query("SELECT size FROM tbl_volume"), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
