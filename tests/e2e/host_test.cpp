// `vopa host` on the simulated appliance: the ACL and the row appear, move and
// go together, every failing step leaves what it promises, the CHAP password
// reaches nothing but targetcli's standard input, and refused commands send
// no script at all.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/ranges.h>

#include "hostmap_helpers.h"

namespace vopa::e2e::hostmap {
namespace {

const std::string kCreating = "正在创建主机...\n";

TEST(HostE2E, CreateWithoutChapKeepsOnlyTheMappedLunsOfEachHost) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hosta");
  makeMapping(sb, "vol1", "hosta");
  sb.clearCalls();

  // The new ACL is made without the target's TPG LUN 1: nothing to clean.
  Result r = vopa(sb, {"host", "create", "-n", "hostb", "-i", iqn("hostb")});
  EXPECT_EQ(r.out, kCreating + "主机创建成功!\n主机名: hostb\n主机标识(IQN): " + iqn("hostb") + "\nCHAP认证: 未配置\n");
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{createAcl(kT, iqn("hostb"))}));
  EXPECT_EQ(mappedLuns(sb, kT, "hostb"), json::object());
  EXPECT_EQ(mappedLuns(sb, kT, "hosta"), json::parse(R"({"1": 1})"));
  EXPECT_FALSE(acls(sb, kC).contains(iqn("hostb")));
  EXPECT_EQ(sb.query("SELECT iqn, chap_username, chap_password FROM tbl_host WHERE hostname = 'hostb'"),
            (Rows{{iqn("hostb"), "", ""}}));
  EXPECT_EQ(auditRows(sb).back(), (std::vector<std::string>{"磁盘加密", "主机", "主机创建", "hostb",
                                                            "创建主机[iqn=" + iqn("hostb") + "]成功！", "成功"}));
}

TEST(HostE2E, CreateWithChapSendsThePasswordOnlyOnTargetcliStdin) {
  Sandbox sb;
  makeTargets(sb);
  Result r = vopa(sb, {"host", "create", "-n", "hostc", "-i", iqn("hostc"), "-u", "chapuser1", "-p", kPass});
  EXPECT_EQ(r.out, kCreating + "主机创建成功!\n主机名: hostc\n主机标识(IQN): " + iqn("hostc") +
                       "\nCHAP认证账号: chapuser1\nCHAP认证密码: ****\n");
  // One run: the ACL and its credentials.
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{createAcl(kC, iqn("hostc")) + setChap(kC, iqn("hostc"))}));
  EXPECT_EQ(acls(sb, kC)[iqn("hostc")]["auth"], json::parse(R"({"userid": "chapuser1", "password": ")" + kPass + "\"}"));
  EXPECT_FALSE(acls(sb, kT).contains(iqn("hostc")));
  EXPECT_EQ(auditRows(sb).back(),
            (std::vector<std::string>{"磁盘加密", "CHAP认证", "主机CHAP创建", "hostc",
                                      "创建主机[iqn=" + iqn("hostc") + ",chap-username=chapuser1]成功！", "成功"}));

  Result get = vopa(sb, {"host", "get"});
  EXPECT_TRUE(contains(get.out, "| hostc  | " + iqn("hostc") + " | chapuser1 | " + kPassMD5 + " |")) << get.out;

  // Nowhere else: not in vopa's output, log, audit trail or any argument vector.
  for (const auto& text : {r.out, r.err, get.out, sb.log()}) EXPECT_FALSE(contains(text, kPass));
  for (const auto& row : sb.query("SELECT * FROM tbl_audit_log"))
    for (const auto& cell : row) EXPECT_FALSE(contains(cell, kPass));
  for (const auto& c : sb.calls())
    for (const auto& a : c.argv) EXPECT_FALSE(contains(a, kPass)) << c.prog;
}

TEST(HostE2E, GetListsHostsByNameWithTheDigestOfThePassword) {
  Sandbox sb;
  Result empty = vopa(sb, {"host", "get"});
  EXPECT_EQ(empty.out, "正在查询主机列表...\n没有找到主机\n");

  makeTargets(sb);
  makeHost(sb, "hostz");
  makeHost(sb, "hosty", true);
  Result r = vopa(sb, {"host", "get"});
  EXPECT_EQ(r.out,
            "正在查询主机列表...\n\n主机列表 (共 2 个):\n"
            "+--------+-------------------------------+-----------+----------------------------------+\n"
            "| 主机名 | IQN                           | CHAP账号  | CHAP密码                         |\n"
            "+--------+-------------------------------+-----------+----------------------------------+\n"
            "| hosty  | iqn.2024-01.com.example:hosty | chapuser1 | " + kPassMD5 + " |\n"
            "| hostz  | iqn.2024-01.com.example:hostz | 未配置    | 未配置                           |\n"
            "+--------+-------------------------------+-----------+----------------------------------+\n");
}

// Each failing step of `host create`, on a fresh appliance: the new ACL is
// gone again from both targets, no row names its IQN, a failure row is kept.
TEST(HostE2E, CreateFailuresLeaveNoAclAndNoRow) {
  struct Case {
    std::string step;
    bool chap;
    std::function<void(Sandbox&)> prepare;
    std::string error;  // start of the text after "错误: 创建主机失败: "
  };
  const std::string i = iqn("hostn");
  const std::vector<Case> cases = {
      {"acl", false,
       [&](Sandbox& sb) {
         applierRefuses(sb, "acls create " + i);
         sb.failNth("targetcli", "acls create " + i, 1, 1, "This NodeACL already exists in configFS"); },
       "命令执行失败,创建iSCSI ACL失败: exit status 1, 输出: This NodeACL already exists in configFS"},
      // targetcli repeating the failed line must not carry the password out.
      {"chap", true, [&](Sandbox& sb) {
         applierRefuses(sb, "set auth");
         sb.failNth("targetcli", "set auth", 0, 1, "bad line: password=" + kPass); },
       "命令执行失败,设置CHAP认证失败: exit status 1, 输出: bad line: password=****"},
      // As the stock shell fails a line: the ACL line of the same run took.
      {"chap line", true,
       [&](Sandbox& sb) {
         applierFailsLine(sb, "set auth");
         sb.addFailRule({{"prog", "targetcli"}, {"match", "set auth"}, {"line", true}, {"output", "Invalid password"}});
       },
       "命令执行失败,设置CHAP认证失败: targetcli: Invalid password"},
      // The name is taken: the row insert fails after the target work.
      {"insert", false,
       [&](Sandbox& sb) {
         Result r = vopa(sb, {"host", "create", "-n", "hostn", "-i", iqn("older")});
         ASSERT_TRUE(contains(r.out, "主机创建成功!"));
       },
       "出现未知错误,插入主机记录失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Sandbox sb;
    makeTargets(sb);
    c.prepare(sb);
    const auto before = acls(sb, kT);
    std::vector<std::string> args{"host", "create", "-n", "hostn", "-i", i};
    if (c.chap) args.insert(args.end(), {"-u", "chapuser1", "-p", kPass});
    Result r = vopa(sb, args);
    const std::string prefix = kCreating + "错误: 创建主机失败: " + c.error;
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_FALSE(contains(r.out, kPass));
    EXPECT_FALSE(acls(sb, kT).contains(i));
    EXPECT_FALSE(acls(sb, kC).contains(i));
    EXPECT_EQ(acls(sb, kT), before);  // other hosts' ACLs untouched
    EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host WHERE iqn = '" + i + "'"), Rows{});
    const auto row = auditRows(sb).back();
    EXPECT_EQ(row[3], "hostn");
    EXPECT_EQ(row[5], "失败");
    EXPECT_TRUE(row[4].starts_with("创建主机[iqn=" + i + (c.chap ? ",chap-username=chapuser1" : "") + "]失败！[" +
                                   c.error))
        << row[4];
    EXPECT_FALSE(contains(row[4], kPass));
    EXPECT_FALSE(contains(sb.log(), kPass));
  }
}

// A row-less ACL of the IQN that maps nothing is what `host create` would
// make: it is taken over, and when the creation fails after setting its
// credentials it is put back as it was found, not deleted.
TEST(HostE2E, ATakenOverAclIsPutBackAsItWasFound) {
  const std::string i = iqn("hostn");
  struct Case {
    const char* name;
    std::string auth;  // the hand-made ACL's credentials line, or none
    json want;         // its auth afterwards
  };
  const std::vector<Case> cases = {
      {"with credentials", "/iscsi/" + kC + "/tpg1/acls/" + i + " set auth userid=olduser password=OldSecret99\n",
       json::parse(R"({"userid": "olduser", "password": "OldSecret99"})")},
      {"without credentials", "", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    makeTargets(sb);
    makeHost(sb, "other");  // makes the database, for the injected failure
    ASSERT_EQ(sb.exec({"targetcli"}, createAcl(kC, i) + c.auth).status, 0);
    failNextWrite(sb, "INSERT", "tbl_host");
    Result r = vopa(sb, {"host", "create", "-n", "hostn", "-i", i, "-u", "chapuser1", "-p", kPass});
    EXPECT_TRUE(contains(r.out, "错误: 创建主机失败: 出现未知错误,插入主机记录失败: injected")) << r.out;
    ASSERT_TRUE(acls(sb, kC).contains(i));
    json auth = acls(sb, kC)[i].value("auth", json::object());
    for (auto it = auth.begin(); it != auth.end();) it = it.value() == "" ? auth.erase(it) : std::next(it);
    EXPECT_EQ(auth, c.want);
    EXPECT_EQ(acls(sb, kC)[i]["mapped_luns"], json::object());
    EXPECT_FALSE(contains(sb.log(), kPass));
  }
}

TEST(HostE2E, DeleteChapCreatesThePlainAclBeforeDeletingTheChapOne) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hosta");
  makeMapping(sb, "vol1", "hosta");
  makeHost(sb, "hostc", true);
  sb.clearCalls();

  Result r = vopa(sb, {"host", "deletechap", "-n", "hostc"});
  EXPECT_EQ(r.out, "正在删除主机CHAP认证信息: hostc\n删除主机CHAP信息成功!\n");
  const std::string i = iqn("hostc");
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{createAcl(kT, i) + deleteAcl(kC, i)}));
  EXPECT_EQ(acls(sb, kT)[i], json::parse(R"({"auth": {}, "mapped_luns": {}})"));
  EXPECT_FALSE(acls(sb, kC).contains(i));
  EXPECT_EQ(sb.query("SELECT chap_username, chap_password FROM tbl_host WHERE hostname = 'hostc'"), (Rows{{"", ""}}));
  EXPECT_EQ(auditRows(sb).back(), (std::vector<std::string>{"磁盘加密", "主机", "主机CHAP删除", "hostc",
                                                            "删除主机CHAP[hostname=hostc]成功！", "成功"}));
  Result get = vopa(sb, {"host", "get"});
  EXPECT_TRUE(contains(get.out, "| hostc  | " + i + " | 未配置   | 未配置   |")) << get.out;
}

TEST(HostE2E, DeleteChapFailuresLeaveWhatEachStepPromises) {
  struct Case {
    std::string step;
    std::function<void(Sandbox&)> inject;
    std::string error;
    bool plainAcl;  // the ACL ends up in the plain target
  };
  const std::string i = iqn("hostc");
  const std::vector<Case> cases = {
      {"create", [&](Sandbox& sb) {
         applierRefuses(sb, kT + "/tpg1/acls create " + i);
         sb.failNth("targetcli", kT + "/tpg1/acls create " + i, 0, 1, "no"); },
       "命令执行失败,创建iSCSI ACL失败: exit status 1, 输出: no", false},
      {"deletechap", [&](Sandbox& sb) {
         applierRefuses(sb, kC + "/tpg1/acls delete " + i);
         sb.failNth("targetcli", kC + "/tpg1/acls delete " + i, 0, 1, "no"); },
       "命令执行失败,从chapTargetName删除iSCSI ACL失败: exit status 1, 输出: no", false},
      // The plain ACL line of the same run took; it goes again.
      {"deletechap line",
       [&](Sandbox& sb) {
         applierFailsLine(sb, kC + "/tpg1/acls delete " + i);
         sb.addFailRule({{"prog", "targetcli"}, {"match", kC + "/tpg1/acls delete " + i}, {"line", true}, {"output", "no"}});
       },
       "命令执行失败,从chapTargetName删除iSCSI ACL失败: targetcli: no", false},
      // The row cannot be updated after the target work: the CHAP ACL comes
      // back with its credentials and the plain one goes, as the row says.
      {"row", [&](Sandbox& sb) { failNextWrite(sb, "UPDATE", "tbl_host"); }, "出现未知错误,更新主机记录失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Sandbox sb;
    makeTargets(sb);
    makeHost(sb, "hostc", true);
    c.inject(sb);
    Result r = vopa(sb, {"host", "deletechap", "-n", "hostc"});
    const std::string prefix = "正在删除主机CHAP认证信息: hostc\n错误: 删除主机CHAP信息失败: " + c.error;
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    if (c.plainAcl) {
      EXPECT_EQ(acls(sb, kT)[i]["auth"], json::object());
      EXPECT_FALSE(acls(sb, kC).contains(i));
    } else {
      EXPECT_FALSE(acls(sb, kT).contains(i));
      EXPECT_EQ(acls(sb, kC)[i]["auth"]["password"], kPass);
    }
    EXPECT_EQ(sb.query("SELECT chap_username, chap_password FROM tbl_host WHERE hostname = 'hostc'"),
              (Rows{{"chapuser1", kPass}}));
    const auto row = auditRows(sb).back();
    EXPECT_EQ(row[2], "主机CHAP删除");
    EXPECT_TRUE(row[4].starts_with("删除主机CHAP[hostname=hostc]失败！[" + c.error)) << row[4];
    EXPECT_EQ(row[5], "失败");
  }
}

TEST(HostE2E, DeleteRemovesTheAclFromTheHostsTarget) {
  Sandbox sb;
  makeTargets(sb);
  makeHost(sb, "hostc", true);
  sb.clearCalls();
  Result r = vopa(sb, {"host", "delete", "-n", "hostc"});
  EXPECT_EQ(r.out, "正在删除主机: hostc\n主机删除成功!\n");
  EXPECT_EQ(scripts(sb), (std::vector<std::string>{deleteAcl(kC, iqn("hostc"))}));
  EXPECT_EQ(acls(sb, kC), json::object());
  EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), Rows{});
  EXPECT_EQ(auditRows(sb).back(), (std::vector<std::string>{"磁盘加密", "主机", "主机删除", "hostc",
                                                            "删除主机[iqn=" + iqn("hostc") + "]成功！", "成功"}));
}

TEST(HostE2E, DeleteFailuresKeepTheRow) {
  const std::string i = iqn("hosta");
  {
    Sandbox sb;
    makeTargets(sb);
    makeHost(sb, "hosta");
    applierRefuses(sb, "acls delete " + i);
    sb.failNth("targetcli", "acls delete " + i, 1, 1, "busy");
    Result r = vopa(sb, {"host", "delete", "-n", "hosta"});
    EXPECT_EQ(r.out, "正在删除主机: hosta\n错误: 删除主机失败: 命令执行失败,删除iSCSI ACL失败: exit status 1, 输出: busy\n\n");
    EXPECT_TRUE(acls(sb, kT).contains(i));
    EXPECT_TRUE(contains(vopa(sb, {"host", "get"}).out, "| hosta  |"));
    EXPECT_EQ(auditRows(sb).back()[4],
              "删除主机[iqn=" + i + "]失败！[命令执行失败,删除iSCSI ACL失败: exit status 1, 输出: busy\n]");
  }
  {
    Sandbox sb;
    makeTargets(sb);
    makeHost(sb, "hosta");
    failNextWrite(sb, "DELETE", "tbl_host");
    Result r = vopa(sb, {"host", "delete", "-n", "hosta"});
    EXPECT_TRUE(contains(r.out, "错误: 删除主机失败: 出现未知错误,删除主机记录失败: ")) << r.out;
    EXPECT_FALSE(acls(sb, kT).contains(i));
    EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), Rows{{"hosta"}});
  }
}

// Commands refused before any target work: no script, and an audit row only
// where the operation itself was called.
TEST(HostE2E, RefusalsSendNoScript) {
  Sandbox sb;
  makeTargets(sb);
  makeVolume(sb, "vol1");
  makeHost(sb, "hosta");
  makeHost(sb, "hostc", true);
  makeMapping(sb, "vol1", "hostc");
  sb.clearCalls();
  const size_t audits = auditRows(sb).size();

  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool audited;
  };
  const std::vector<Case> cases = {
      {{"host", "create", "-n", "hostx", "-i", iqn("hostx"), "-u", "chapuser1"},
       "错误: 如果提供了CHAP认证账号，则必须提供CHAP认证密码\n", false},
      {{"host", "create", "-n", "hostx", "-i", iqn("hostx"), "-p", kPass},
       "错误: 如果提供了CHAP认证密码，则必须提供CHAP认证账号\n", false},
      {{"host", "create", "-n", "hostx", "-i", iqn("hosta")},
       kCreating + "错误: 创建主机失败: 参数错误,IQN " + iqn("hosta") + " 已被主机 hosta 使用\n", true},
      {{"host", "delete", "-n", "ghost"}, "错误: 获取主机信息失败: 参数错误,主机 ghost 不存在\n", false},
      {{"host", "delete", "-n", "hostc"},
       "正在删除主机: hostc\n错误: 删除主机失败: 参数错误,删除主机前需要先删除映射关系\n", true},
      {{"host", "deletechap", "-n", "hosta"},
       "正在删除主机CHAP认证信息: hosta\n错误: 删除主机CHAP信息失败: 参数错误,主机未配置CHAP认证，无需删除\n", true},
      {{"host", "deletechap", "-n", "hostc"},
       "正在删除主机CHAP认证信息: hostc\n错误: 删除主机CHAP信息失败: 参数错误,更新主机前需要先删除映射关系\n", true},
  };
  size_t expectedAudits = audits;
  for (const auto& c : cases) {
    Result r = vopa(sb, c.args);
    EXPECT_EQ(r.out, c.out);
    expectedAudits += c.audited ? 1 : 0;
    EXPECT_EQ(auditRows(sb).size(), expectedAudits) << c.out;
  }
  EXPECT_EQ(auditRows(sb)[audits + 1],
            (std::vector<std::string>{"磁盘加密", "主机", "主机删除", "hostc",
                                      "删除主机[iqn=" + iqn("hostc") + "]失败！[参数错误,删除主机前需要先删除映射关系]",
                                      "失败"}));

  Result unmap = vopa(sb, {"map", "delete", "-v", "vol1"});
  ASSERT_TRUE(contains(unmap.out, "映射删除成功!"));
  sb.clearCalls();
  std::string cfg = sb.defaultConfig();
  cfg.replace(cfg.find("chapTargetName = \"" + kC + "\""), std::string("chapTargetName = \"" + kC + "\"").size(),
              "chapTargetName = \"\"");
  sb.setConfig(cfg);
  // An empty target name now stops start-up, naming the key.
  Result r = sb.run({"host", "deletechap", "-n", "hostc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "配置项 iscsi.chapTargetName 无效")) << r.err;
  EXPECT_EQ(sb.calls("targetcli").size(), 0u);
}

// A host asked for again is "exists" only with the same name, IQN and CHAP
// user (or no CHAP on both); other credentials for the same host are a
// conflict, which a script must not take as done. Nothing is sent either way.
TEST(HostE2E, AskedAgainItIsExistsOnlyWithTheSameChap) {
  Sandbox sb;
  makeTargets(sb);
  makeHost(sb, "hosta");
  makeHost(sb, "hostc", true);
  const json target = sb.targetState();
  const Rows rows = sb.query("SELECT hostname, iqn, chap_username, chap_password FROM tbl_host ORDER BY hostname");
  sb.clearCalls();
  const struct {
    std::string what;
    std::string host;
    std::string chapUser;  // empty: no CHAP asked
    const char* kind;
    std::string message;
  } cases[] = {
      {"plain again", "hosta", "", "exists", "IQN " + iqn("hosta") + " 已被主机 hosta 使用"},
      {"CHAP over a plain host", "hosta", "chapuser1", "conflict",
       "IQN " + iqn("hosta") + " 已被主机 hosta 使用，CHAP认证设置不同"},
      {"CHAP again, same user", "hostc", "chapuser1", "exists", "IQN " + iqn("hostc") + " 已被主机 hostc 使用"},
      {"CHAP with another user", "hostc", "chapuser2", "conflict",
       "IQN " + iqn("hostc") + " 已被主机 hostc 使用，CHAP认证设置不同"},
      {"plain over a CHAP host", "hostc", "", "conflict",
       "IQN " + iqn("hostc") + " 已被主机 hostc 使用，CHAP认证设置不同"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-o", "json", "host", "create", "-n", c.host, "-i", iqn(c.host)};
    if (!c.chapUser.empty()) args.insert(args.end(), {"-u", c.chapUser, "--password-stdin"});
    Result r = sb.run(args, kPass + "\n");
    EXPECT_EQ(r.status, 1) << describe(r);
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << describe(r);
    EXPECT_EQ(doc["error"]["kind"], c.kind) << doc.dump();
    EXPECT_EQ(doc["error"]["code"], 1012) << doc.dump();
    EXPECT_EQ(doc["error"]["detail"], c.message) << doc.dump();
  }
  EXPECT_EQ(shellRuns(sb), 0u);
  EXPECT_EQ(sb.targetState(), target);
  EXPECT_EQ(sb.query("SELECT hostname, iqn, chap_username, chap_password FROM tbl_host ORDER BY hostname"), rows);
  // Text mode: the same message.
  EXPECT_EQ(vopa(sb, {"host", "create", "-n", "hosta", "-i", iqn("hosta"), "-u", "chapuser1", "-p", kPass}).out,
            kCreating + "错误: 创建主机失败: 参数错误,IQN " + iqn("hosta") + " 已被主机 hosta 使用，CHAP认证设置不同\n");
}

TEST(HostE2E, BusyLockFailsAtOnceWithoutStartingTargetcli) {
  Sandbox sb;
  makeTargets(sb);
  auto hold = sb.holdTargetLock();
  Result r = vopa(sb, {"host", "create", "-n", "hosta", "-i", iqn("hosta")});
  EXPECT_EQ(r.out, kCreating +
                       "错误: 创建主机失败: 命令执行失败,创建iSCSI ACL失败: 命令执行失败,targetcli "
                       "正在被占用,请稍后重试, 输出: \n");
  EXPECT_EQ(sb.calls("targetcli").size(), 0u);
  EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), Rows{});
  EXPECT_EQ(auditRows(sb).back()[5], "失败");
}

// iSCSI names are case-insensitive and the target keeps them lower-cased:
// another spelling of a known IQN is refused before any script, and a
// mixed-case IQN gets its ACL, its CHAP settings and its removal right.
TEST(HostE2E, IqnsIgnoreLetterCase) {
  Sandbox sb;
  makeTargets(sb);
  makeHost(sb, "hosta");
  sb.clearCalls();
  Result r = vopa(sb, {"host", "create", "-n", "hostb", "-i", "iqn.2024-01.COM.Example:HostA"});
  EXPECT_EQ(r.out, kCreating + "错误: 创建主机失败: 参数错误,IQN iqn.2024-01.COM.Example:HostA 已被主机 hosta 使用\n");
  EXPECT_TRUE(sb.calls("targetcli").empty());

  const std::string mixed = "iqn.2024-01.com.Example:HostC";
  r = vopa(sb, {"host", "create", "-n", "hostc", "-i", mixed, "-u", "chapuser1", "-p", kPass});
  EXPECT_TRUE(contains(r.out, "主机创建成功!\n主机名: hostc\n主机标识(IQN): " + mixed + "\n")) << r.out;
  EXPECT_EQ(acls(sb, kC)[iqn("hostc")]["auth"]["userid"], "chapuser1");
  EXPECT_TRUE(contains(vopa(sb, {"host", "deletechap", "-n", "hostc"}).out, "删除主机CHAP信息成功!"));
  EXPECT_TRUE(acls(sb, kT).contains(iqn("hostc")));
  EXPECT_FALSE(acls(sb, kC).contains(iqn("hostc")));
  EXPECT_TRUE(contains(vopa(sb, {"host", "delete", "-n", "hostc"}).out, "主机删除成功!"));
  EXPECT_FALSE(acls(sb, kT).contains(iqn("hostc")));
  EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), (Rows{{"hosta"}}));
}

// Before the first rebuild there are no targets. A target shell that exits 0
// after a failed line must not turn that into a host without an ACL.
TEST(HostE2E, CreateBeforeTheTargetsExistFailsAndLeavesNothing) {
  Sandbox sb;
  std::ofstream(sb.dir() + "/sim.json") << R"({"targetcli": "stock"})";
  for (bool chap : {false, true}) {
    SCOPED_TRACE(chap);
    std::vector<std::string> args{"host", "create", "-n", "hosta", "-i", iqn("hosta")};
    if (chap) args.insert(args.end(), {"-u", "chapuser1", "-p", kPass});
    Result r = vopa(sb, args);
    EXPECT_TRUE(r.out.starts_with(kCreating + "错误: 创建主机失败: 命令执行失败,创建iSCSI ACL失败: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "主机创建成功!"));
    EXPECT_FALSE(contains(r.out, kPass));
    EXPECT_EQ(sb.query("SELECT hostname FROM tbl_host"), Rows{});
    EXPECT_EQ(auditRows(sb).back()[5], "失败");
    EXPECT_TRUE(sb.targetState()["targets"].empty());
  }
}

TEST(HostE2E, ValidationMessages) {
  Sandbox sb;
  const std::string good = iqn("hosta");
  const std::string iqn64 = "iqn.2024-01.com.example:" + std::string(40, 'a');
  ASSERT_EQ(iqn64.size(), 64u);
  const std::string hostnameMsg = "主机名格式不正确，只能包含字母、数字、点、下划线和连字符";
  const std::string iqnMsg =
      "InitiatorName: InitiatorName格式不正确，长度小于等于64,必须是有效的iSCSI IQN格式（iqn.yyyy-mm.naming-authority:"
      "unique name）";
  const std::string userMsg =
      "ChapUsername: CHAP用户名格式不正确，长度为3-128位，必须同时包含数字和字母，只能包含字母和数字";
  const std::string passMsg =
      "ChapPassword: CHAP口令格式不正确，长度为12-16位，必须同时包含数字和字母，只能包含字母和数字";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"host", "create", "-n", "ab", "-i", good}, "错误: Hostname: 长度不能小于3\n"},
      {{"host", "create", "-n", "abcdefghijklm", "-i", good}, "错误: Hostname: 长度不能大于12\n"},
      // The pattern rule comes before the length rules.
      {{"host", "create", "-n", "a!", "-i", good}, "错误: Hostname: " + hostnameMsg + "\n"},
      {{"host", "create", "-n", "ab", "-i", ""}, "错误: Hostname: 长度不能小于3; InitiatorName: 该字段为必填项\n"},
      {{"host", "create", "-n", "hosta", "-i", iqn64 + "a"}, "错误: " + iqnMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", "iqn.2024-01.com:hosta"}, "错误: " + iqnMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", "iqn.2024-13.com.example:hosta"}, "错误: " + iqnMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", "iqn.2024-01.com.example:"}, "错误: " + iqnMsg + "\n"},
      // The target refuses an underscore anywhere in the name.
      {{"host", "create", "-n", "hosta", "-i", "iqn.2024-01.com.example:host_a"}, "错误: " + iqnMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", good, "-u", "chapuser", "-p", kPass}, "错误: " + userMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", good, "-u", "ab1", "-p", "123456789012"}, "错误: " + passMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", good, "-u", "ab1", "-p", "abc123"}, "错误: " + passMsg + "\n"},
      {{"host", "create", "-n", "hosta", "-i", good, "-u", "u1", "-p", "Secret1234567890a"},
       "错误: " + userMsg + "; " + passMsg + "\n"},
      {{"host", "delete", "-n", ""}, "错误: Hostname: 该字段为必填项\n"},
      {{"host", "deletechap", "-n", "a b"}, "错误: Hostname: " + hostnameMsg + "\n"},
  };
  for (const auto& c : cases) {
    Result r = vopa(sb, c.args);
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_FALSE(haveDatabase(sb));  // no manager was opened, so no audit row either

  Result missing = sb.run({"host", "delete"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");

  // The limits themselves pass: a 64-byte IQN, a dotted 12-character name.
  makeTargets(sb);
  Result r = vopa(sb, {"host", "create", "-n", "host.name.12", "-i", iqn64, "-u", "abc1", "-p", "Secret1234567890"});
  EXPECT_TRUE(contains(r.out, "主机创建成功!")) << r.out;
}

}  // namespace
}  // namespace vopa::e2e::hostmap
