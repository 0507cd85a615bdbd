// A failed command's undo is checked against the state read back: what it
// made and could not take away is named in the JSON document, in the audit
// row and in the log at warn level; an undo that worked reports nothing.
#include <sstream>

#include "hostmap_helpers.h"

using namespace vopa::e2e;
using namespace vopa::e2e::hostmap;

namespace {

// The vopa log's lines at warn level that hold `part`.
std::vector<std::string> warnLines(const Sandbox& sb, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(sb.log());
  for (std::string line; std::getline(in, line);)
    if (contains(line, "level=warning") && contains(line, part)) out.push_back(line);
  return out;
}

struct UndoCase {
  std::string what;
  std::vector<std::string> prepare;            // commands run first, each must succeed
  std::function<void(Sandbox&)> fail;          // the failure rules
  std::vector<std::string> args;               // the command that fails
  std::string stepError;                       // part of the error of the failed step
  std::vector<std::string> left;               // named leftovers, newest first; empty: all undone
  std::string missing = "";                    // what the note says was not put back
};

TEST(Undo, LeftoversAreNamedWhereTheFailureIsReported) {
  const std::string i = iqn("hostu");
  const std::string j = iqn("hostm");
  // Volume 1 is ulvo_vol_1, on the disk "vol1" the helper makes.
  const auto rowInsertFails = [](const std::string& table) {
    return [table](Sandbox& sb) { failNextWrite(sb, "INSERT", table); };
  };
  const std::vector<UndoCase> cases = {
      // The CHAP line fails everywhere, then the new ACL's deletion.
      {"host create with CHAP, ACL left",
       {},
       [&](Sandbox& sb) {
         applierFailsLine(sb, "set auth");
         sb.addFailRule({{"prog", "targetcli"}, {"match", "set auth"}, {"line", true}, {"output", "Invalid password"}});
         sb.failNth("targetcli", "acls delete " + i, 0, 1, "Could not delete NodeACL");
       },
       {"host", "create", "-n", "hostu", "-i", i, "-u", "chapuser1", "--password-stdin"},
       "设置CHAP认证失败",
       {"ACL " + i + " on target " + kC}},
      {"host create with CHAP, undone",
       {},
       [&](Sandbox& sb) {
         applierFailsLine(sb, "set auth");
         sb.addFailRule({{"prog", "targetcli"}, {"match", "set auth"}, {"line", true}, {"output", "Invalid password"}});
       },
       {"host", "create", "-n", "hostu", "-i", i, "-u", "chapuser1", "--password-stdin"},
       "设置CHAP认证失败",
       {}},
      // The row cannot be written; neither LUN can be taken back.
      {"map create, both LUNs left",
       {"volume create vol1", "host create hostm"},
       [&](Sandbox& sb) {
         rowInsertFails("tbl_mapping")(sb);
         sb.failNth("targetcli", "delete mapped_lun=1", 0, 1, "No such mapped LUN");
         sb.failNth("targetcli", "luns delete 1", 0, 1, "LUN busy");
       },
       {"map", "create", "-H", "hostm", "-v", "vol1"},
       "插入映射记录失败",
       {"mapped_lun 1 of ACL " + j + " on target " + kT, "TPG LUN 1 on target " + kT}},
      // The mapped LUN's own undo fails, but it goes with its TPG LUN: the
      // state, not the step's result, decides.
      {"map create, mapped LUN gone with the TPG LUN",
       {"volume create vol1", "host create hostm"},
       [&](Sandbox& sb) {
         rowInsertFails("tbl_mapping")(sb);
         sb.failNth("targetcli", "delete mapped_lun=1", 0, 1, "No such mapped LUN");
       },
       {"map", "create", "-H", "hostm", "-v", "vol1"},
       "插入映射记录失败",
       {}},
      // The backstore cannot be deleted, so neither can the device under it.
      {"volume create, backstore and device left",
       {},
       [&](Sandbox& sb) {
         rowInsertFails("tbl_volume")(sb);
         sb.failNth("targetcli", "delete ulvo_vol_1", 0, 1, "Storage object busy");
       },
       {"volume", "create", "-n", "volx", "-v", "/dev/simdisk/volx"},
       "插入加密卷记录失败",
       {"backstore ulvo_vol_1", "dmsetup device ulvo_vol_1"}},
      {"volume create, device left",
       {},
       [&](Sandbox& sb) {
         applierFailsLine(sb, "create name=ulvo_vol_1");
         sb.failNth("targetcli", "create name=ulvo_vol_1", 0, 1, "Storage object exists");
         sb.failNth("dmsetup", "remove ulvo_vol_1", 0, 1, "device-mapper: remove ioctl failed: Device or resource busy");
       },
       {"volume", "create", "-n", "volx", "-v", "/dev/simdisk/volx"},
       "创建 backstore 失败",
       {"dmsetup device ulvo_vol_1"}},
      // The CHAP ACL this command removed cannot be made again; the plain
      // one it made is taken back.
      {"host deletechap, CHAP ACL not put back",
       {"host create hostd chap"},
       [&](Sandbox& sb) {
         failNextWrite(sb, "UPDATE", "tbl_host");
         sb.failNth("targetcli", "acls create " + iqn("hostd"), 0, 1, "Could not create NodeACL");
       },
       {"host", "deletechap", "-n", "hostd"},
       "更新主机记录失败",
       {},
       "未恢复: ACL " + iqn("hostd") + " on target " + kC},
      {"volume create, undone",
       {},
       [&](Sandbox& sb) { rowInsertFails("tbl_volume")(sb); },
       {"volume", "create", "-n", "volx", "-v", "/dev/simdisk/volx"},
       "插入加密卷记录失败",
       {}},
  };
  for (const UndoCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    makeTargets(sb);
    sb.addDisk("volx", 1ull << 30);
    ASSERT_EQ(sb.run({"volume", "get"}).status, 0);  // the tables, for the triggers
    for (const std::string& p : c.prepare) {
      if (p == "volume create vol1") { ASSERT_NO_FATAL_FAILURE(makeVolume(sb, "vol1")); }
      if (p == "host create hostm") { ASSERT_NO_FATAL_FAILURE(makeHost(sb, "hostm")); }
      if (p == "host create hostd chap") { ASSERT_NO_FATAL_FAILURE(makeHost(sb, "hostd", true)); }
    }
    c.fail(sb);
    const size_t logBefore = sb.log().size();

    std::vector<std::string> args{"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = sb.run(args, kPass + "\n");
    EXPECT_EQ(r.status, 1) << describe(r);
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << describe(r);
    EXPECT_EQ(doc["ok"], false);
    const std::string detail = doc["error"]["detail"].get<std::string>();
    EXPECT_TRUE(contains(detail, c.stepError)) << detail;

    json logs = json::parse(sb.run({"log", "get", "-o", "json"}).out);
    const json row = logs["result"]["logs"][0];
    EXPECT_EQ(row["ok"], false) << row.dump();
    const std::string audit = row["detail"].get<std::string>();
    EXPECT_TRUE(contains(audit, c.stepError)) << audit;
    const std::string log = sb.log().substr(logBefore);

    if (!c.missing.empty()) {
      const std::string named = "撤销未完成，" + c.missing;
      EXPECT_TRUE(detail.ends_with("；" + named)) << detail;
      EXPECT_TRUE(contains(audit, named)) << audit;
      EXPECT_EQ(warnLines(sb, named).size(), 1u) << log;
    } else if (c.left.empty()) {
      for (const std::string& text : {detail, audit, log})
        EXPECT_FALSE(contains(text, "撤销未完成") || contains(text, "撤销结果")) << text;
      EXPECT_TRUE(warnLines(sb, "撤销").empty()) << log;
    } else {
      std::string named = "撤销未完成，仍留有: ";
      for (size_t k = 0; k < c.left.size(); ++k) named += (k ? "、" : "") + c.left[k];
      EXPECT_TRUE(detail.ends_with("；" + named)) << detail;
      EXPECT_TRUE(contains(audit, named)) << audit;
      EXPECT_EQ(warnLines(sb, named).size(), 1u) << log;
    }
    EXPECT_FALSE(contains(r.out + sb.log(), kPass));
  }
}

}  // namespace
