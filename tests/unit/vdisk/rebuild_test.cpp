// The target's state and the rebuild: reading configfs, the shell's listing
// and device-mapper's list; the comparison of state and rows (tables, no
// processes); and what the rebuild sends against fake outside programs.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "fake_tools.h"
#include "row_manager.h"
#include "vdisk/state.h"

using namespace vopa;
using namespace vopa::vdisk;
using vopa::vdisk::testing::FakeTools;

namespace {

namespace fs = std::filesystem;

const std::string P = "iqn.2024-01.com.example:plain-target";
const std::string C = "iqn.2024-01.com.example:chap-target";
const std::string IQN_C = "iqn.1994-05.com.example:chap1";
const std::string IQN_P = "iqn.1994-05.com.example:plain1";
const std::string KEY1 = "00112233445566778899aabbccddeeff";
const std::string CHAP_PW = "chapsecret123";

// ---- reading ----------------------------------------------------------------

TEST(TargetState, ListingOfTheRealShell) {
  // `targetcli ls /` on a pipe, as targetcli-fb 2.1.53 prints it.
  const std::string listing =
      "o- / ......................................................................... [...]\n"
      "  o- backstores .............................................................. [...]\n"
      "  | o- block .................................................. [Storage Objects: 2]\n"
      "  | | o- other ....................... [/dev/sdc (1.0GiB) write-thru deactivated]\n"
      "  | | | o- alua ................................................... [ALUA Groups: 1]\n"
      "  | | |   o- default_tg_pt_gp ....................... [ALUA state: Active/optimized]\n"
      "  | | o- ulvo_vol_1 ..... [/dev/mapper/ulvo_vol_1 (1.0GiB) write-thru activated]\n"
      "  | o- fileio ................................................. [Storage Objects: 0]\n"
      "  o- iscsi ............................................................ [Targets: 2]\n"
      "  | o- " + C + " ......................................... [TPGs: 1]\n"
      "  | | o- tpg1 ................................................ [no-gen-acls, auth per-acl]\n"
      "  | |   o- acls .......................................................... [ACLs: 1]\n"
      "  | |   | o- " + IQN_C + " ........................ [1-way auth, Mapped LUNs: 1]\n"
      "  | |   |   o- mapped_lun10 .......................... [lun1 block/ulvo_vol_1 (rw)]\n"
      "  | |   o- luns .......................................................... [LUNs: 1]\n"
      "  | |   | o- lun1 ......... [block/ulvo_vol_1 (/dev/mapper/ulvo_vol_1) (default_tg_pt_gp)]\n"
      "  | |   o- portals .................................................... [Portals: 1]\n"
      "  | |     o- 0.0.0.0:3260 ..................................................... [OK]\n"
      "  | o- " + P + " ......................................... [TPGs: 1]\n"
      "  |   o- tpg1 ...................................................... [no-gen-acls, no-auth]\n"
      "  |     o- acls .......................................................... [ACLs: 1]\n"
      "  |     | o- IQN.1994-05.com.example:Plain1 ...................... [Mapped LUNs: 0]\n"
      "  |     o- luns .......................................................... [LUNs: 0]\n"
      "  o- loopback ......................................................... [Targets: 0]\n";
  TargetState st = ParseTargetcliListing(listing);
  EXPECT_FALSE(st.fromConfigfs);
  EXPECT_EQ(st.backstores, (std::map<std::string, std::string>{{"other", "/dev/sdc"},
                                                               {"ulvo_vol_1", "/dev/mapper/ulvo_vol_1"}}));
  ASSERT_EQ(st.targets.size(), 2u);
  const TpgState* c = st.tpg(C);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->authentication);
  EXPECT_EQ(c->luns, (std::map<int64_t, std::string>{{1, "ulvo_vol_1"}}));
  const AclState* acl = st.acl(C, IQN_C);
  ASSERT_NE(acl, nullptr);
  EXPECT_TRUE(acl->hasAuth);
  EXPECT_FALSE(acl->userid.has_value());  // a listing does not show the values
  EXPECT_EQ(acl->mappedLuns, (std::map<int64_t, int64_t>{{10, 1}}));
  EXPECT_FALSE(st.tpg(P)->authentication);
  EXPECT_NE(st.acl(P, IQN_P), nullptr);  // names compared without regard to case
  EXPECT_EQ(st.lunOfBackstore(C, "ulvo_vol_1"), 1);
  EXPECT_TRUE(ParseTargetcliListing("").targets.empty());
}

TEST(TargetState, ConfigfsTree) {
  vopa::testing::TempDir dir;
  const fs::path root = dir.path() + "/target";
  auto mk = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    vopa::testing::WriteFile(root / rel, text);
  };
  mk("core/iblock_0/ulvo_vol_2/udev_path", "/dev/mapper/ulvo_vol_2\n");
  mk("core/iblock_0/ulvo_vol_2/enable", "1\n");
  mk("core/alua/lu_gp", "");  // not a block backstore directory
  const fs::path tpg = root / "iscsi" / C / "tpgt_1";
  mk(fs::path("iscsi") / C / "tpgt_1/attrib/authentication", "1\n");
  mk("iscsi/lio_version", "v4\n");
  fs::create_directories(tpg / "lun/lun_2");
  fs::create_symlink("../../../../../../target/core/iblock_0/ulvo_vol_2", tpg / "lun/lun_2/a1b2c3d4e5");
  mk(fs::path("iscsi") / C / "tpgt_1/acls" / IQN_C / "auth/userid", "chapuser\n");
  mk(fs::path("iscsi") / C / "tpgt_1/acls" / IQN_C / "auth/password", CHAP_PW + "\n");
  fs::create_directories(tpg / "acls" / IQN_C / "lun_2");
  fs::create_symlink("../../../../../../target/iscsi/x/tpgt_1/lun/lun_2", tpg / "acls" / IQN_C / "lun_2/f00");
  fs::create_directories(root / "iscsi" / P / "tpgt_1/acls" / IQN_P);

  auto st = ReadConfigfs(root.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->fromConfigfs);
  EXPECT_EQ(st->backstores, (std::map<std::string, std::string>{{"ulvo_vol_2", "/dev/mapper/ulvo_vol_2"}}));
  EXPECT_TRUE(st->tpg(C)->authentication);
  EXPECT_EQ(st->tpg(C)->luns, (std::map<int64_t, std::string>{{2, "ulvo_vol_2"}}));
  const AclState* acl = st->acl(C, IQN_C);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->userid, "chapuser");
  EXPECT_EQ(acl->password, CHAP_PW);
  EXPECT_EQ(acl->mappedLuns, (std::map<int64_t, int64_t>{{2, 2}}));
  const AclState* plain = st->acl(P, IQN_P);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->hasAuth);
  EXPECT_FALSE(st->tpg(P)->authentication);
  EXPECT_FALSE(ReadConfigfs(dir.path() + "/missing"));
}

TEST(TargetState, DeviceMapperList) {
  auto devs = ParseDmInfo("ulvo_vol_1:0\nulvo_vol_12:2\nother:0\nulvo_vol_01:0\nulvo_vol_3:?\n");
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs["ulvo_vol_1"].openCount, 0);
  EXPECT_EQ(devs["ulvo_vol_12"].openCount, 2);
  EXPECT_EQ(devs["ulvo_vol_3"].openCount, 1);  // unreadable: taken as in use
  EXPECT_TRUE(ParseDmInfo("No devices found\n").empty());
  EXPECT_EQ(VopaLunOf("ulvo_vol_7"), 7);
  EXPECT_FALSE(VopaLunOf("ulvo_vol_0"));
  EXPECT_FALSE(VopaLunOf("ulvo_vol_7x"));
}

// ---- comparing state and rows -------------------------------------------------

// An appliance that holds exactly what `rows` says.
struct World {
  TargetState st;
  RebuildRows rows;
  World() {
    st.fromConfigfs = true;
    rows.plainTarget = P;
    rows.chapTarget = C;
    rows.volumes = {{"vol-a", 1, "/dev/sdb", KEY1, 1, "zorp-yumo-plain64"},
                    {"vol-b", 2, "/dev/sdc", KEY1, 1, "zorp-yumo-plain64"}};
    rows.hosts = {{"h-chap", IQN_C, "chapuser", CHAP_PW}, {"h-plain", IQN_P, "", ""}};
    rows.mappings = {{"vol-a", "h-chap"}, {"vol-b", "h-plain"}};
    for (int lun : {1, 2}) {
      st.devices[DMName(lun)] = {1};
      st.backstores[DMName(lun)] = MappedPath(DMName(lun));
    }
    TpgState& c = st.targets[C];
    c.authentication = true;
    c.luns[1] = "ulvo_vol_1";
    c.acls[IQN_C] = {"chapuser", CHAP_PW, true, {{1, 1}}};
    TpgState& p = st.targets[P];
    p.luns[2] = "ulvo_vol_2";
    p.acls[IQN_P] = {"", "", false, {{2, 2}}};
  }
};

// Every step of a plan as one line: what is not kept, and the leftovers.
std::vector<std::string> steps(const RebuildPlan& p) {
  auto need = [](Need n) { return n == Need::Create ? "create" : n == Need::Replace ? "replace" : "keep"; };
  std::vector<std::string> out;
  for (const TargetPlan* t : {&p.plain, &p.chap}) {
    if (t->target != Need::Keep) out.push_back(std::string(need(t->target)) + " target " + t->name);
    if (t->setAuthentication) out.push_back("auth " + t->name);
  }
  for (const auto& v : p.volumes) {
    if (v.device != Need::Keep) out.push_back(std::string(need(v.device)) + " device " + v.dmName);
    if (v.backstore != Need::Keep)
      out.push_back(std::string(need(v.backstore)) + " backstore " + v.dmName + " " + v.staleDevice);
  }
  for (const auto& h : p.hosts) {
    if (h.acl != Need::Keep) out.push_back(std::string(need(h.acl)) + " acl " + h.host.IQN + " on " + h.target);
    if (h.setChap) out.push_back("chap " + h.host.IQN);
  }
  for (const auto& m : p.mappings) {
    if (m.rowsMissing) {
      out.push_back("missing rows " + m.mapping.VolumeName);
      continue;
    }
    for (int64_t k : m.otherLuns) out.push_back("remove lun " + std::to_string(k) + " of " + m.mapping.VolumeName);
    if (m.tpgLun != Need::Keep) out.push_back(std::string(need(m.tpgLun)) + " lun " + std::to_string(m.lun) + " on " + m.target);
    if (m.mappedLun != Need::Keep)
      out.push_back(std::string(need(m.mappedLun)) + " mapped " + std::to_string(m.lun) + " in " + m.iqn);
  }
  for (const auto* list : {&p.volumeLeftovers, &p.hostLeftovers, &p.mappingLeftovers})
    for (const auto& l : *list) {
      switch (l.kind) {
        case Leftover::Backstore: out.push_back("leftover backstore " + l.name); break;
        case Leftover::Device: out.push_back("leftover device " + l.name + (l.open ? " (open)" : "")); break;
        case Leftover::Acl: out.push_back("leftover acl " + l.iqn + " on " + l.target); break;
        case Leftover::MappedLun: out.push_back("leftover mapped " + std::to_string(l.number) + " in " + l.iqn); break;
        case Leftover::TpgLun: out.push_back("leftover lun " + std::to_string(l.number) + " on " + l.target); break;
      }
    }
  return out;
}

TEST(PlanRebuild, StateAndRowsToSteps) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"intact: nothing", [](World&) {}, {}},
      {"wiped",
       [](World& w) { w.st = TargetState{}; w.st.fromConfigfs = true; },
       {"create target " + P, "create target " + C, "auth " + C, "create device ulvo_vol_1",
        "create backstore ulvo_vol_1 ", "create device ulvo_vol_2", "create backstore ulvo_vol_2 ",
        "create acl " + IQN_C + " on " + C, "chap " + IQN_C, "create acl " + IQN_P + " on " + P,
        "create lun 1 on " + C, "create mapped 1 in " + IQN_C, "create lun 2 on " + P, "create mapped 2 in " + IQN_P}},
      {"CHAP target without authentication", [](World& w) { w.st.targets[C].authentication = false; },
       {"auth " + C}},
      {"wrong CHAP password", [](World& w) { w.st.targets[C].acls[IQN_C].password = "old"; }, {"chap " + IQN_C}},
      // A listing cannot show the values: authentication on the ACL is taken as right.
      {"listing shows auth",
       [](World& w) {
         w.st.fromConfigfs = false;
         w.st.targets[C].acls[IQN_C].userid.reset();
         w.st.targets[C].acls[IQN_C].password.reset();
       },
       {}},
      {"IQN case differs", [](World& w) { w.rows.hosts[1].IQN = "IQN.1994-05.com.example:PLAIN1"; }, {}},
      // A stale backstore on a raw disk is never taken for the encrypted one.
      {"backstore on the raw disk", [](World& w) { w.st.backstores["ulvo_vol_2"] = "/dev/sdc"; },
       {"replace backstore ulvo_vol_2 /dev/sdc"}},
      {"device lost", [](World& w) { w.st.devices.erase("ulvo_vol_1"); }, {"create device ulvo_vol_1"}},
      {"leftover volume objects",
       [](World& w) {
         w.st.backstores["ulvo_vol_7"] = "/dev/mapper/ulvo_vol_7";
         w.st.devices["ulvo_vol_7"] = {1};  // held by its backstore only
         w.st.devices["ulvo_vol_8"] = {1};  // held by something else
         w.st.backstores["foreign"] = "/dev/sdx";
       },
       {"leftover backstore ulvo_vol_7", "leftover device ulvo_vol_7", "leftover device ulvo_vol_8 (open)"}},
      // Left by the target's automatic mapped LUNs: another host sees vol-b.
      {"automatic mapped LUN",
       [](World& w) { w.st.targets[P].acls["iqn.1994-05.com.example:other"] = {"", "", false, {{2, 2}}}; },
       {"leftover acl iqn.1994-05.com.example:other on " + P}},
      {"extra mapped LUN in a host's ACL",
       [](World& w) { w.st.targets[C].acls[IQN_C].mappedLuns[5] = 1; },
       {"leftover mapped 5 in " + IQN_C}},
      {"host moved to the other target",
       [](World& w) {
         w.rows.hosts[1].ChapUsername = "u2";
         w.rows.hosts[1].ChapPassword = "p2";
       },
       {"create acl " + IQN_P + " on " + C, "chap " + IQN_P, "create lun 2 on " + C, "create mapped 2 in " + IQN_P,
        "leftover acl " + IQN_P + " on " + P, "leftover lun 2 on " + P}},
      {"TPG LUN of another backstore",
       [](World& w) { w.st.targets[C].luns[1] = "ulvo_vol_9"; },
       {"replace lun 1 on " + C, "create mapped 1 in " + IQN_C}},
      {"backstore exported under another number",
       [](World& w) {
         w.st.targets[C].luns.erase(1);
         w.st.targets[C].luns[4] = "ulvo_vol_1";
         w.st.targets[C].acls[IQN_C].mappedLuns = {{1, 4}};
       },
       {"remove lun 4 of vol-a", "create lun 1 on " + C, "replace mapped 1 in " + IQN_C}},
      {"mapping naming a missing volume", [](World& w) { w.rows.mappings.push_back({"ghost", "h-plain"}); },
       {"missing rows ghost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    EXPECT_EQ(steps(PlanRebuild(w.st, w.rows)), c.want);
  }
}

// All phases may go out at once only when no phase removes what a later
// phase's plan looks at: a backstore (its LUNs go with it) or an ACL (its
// mapped LUNs). Removals in the last phase, and of devices, do not count.
TEST(PlanRebuild, OnlyAddsUnlessALaterPhaseWouldPlanOtherwise) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    bool onlyAdds;
  } cases[] = {
      {"intact", [](World&) {}, true},
      {"wiped", [](World& w) { w.st = TargetState{}; w.st.fromConfigfs = true; }, true},
      {"device lost", [](World& w) { w.st.devices.erase("ulvo_vol_1"); }, true},
      {"extra mapped LUN", [](World& w) { w.st.targets[C].acls[IQN_C].mappedLuns[5] = 1; }, true},
      {"TPG LUN of another backstore", [](World& w) { w.st.targets[C].luns[1] = "ulvo_vol_9"; }, true},
      {"leftover device", [](World& w) { w.st.devices["ulvo_vol_8"] = {0}; }, true},
      {"backstore on the raw disk", [](World& w) { w.st.backstores["ulvo_vol_2"] = "/dev/sdc"; }, false},
      {"leftover backstore", [](World& w) { w.st.backstores["ulvo_vol_7"] = "/dev/mapper/ulvo_vol_7"; }, false},
      {"leftover ACL",
       [](World& w) { w.st.targets[P].acls["iqn.1994-05.com.example:other"] = {"", "", false, {}}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    EXPECT_EQ(OnlyAdds(PlanRebuild(w.st, w.rows)), c.onlyAdds);
  }
}

// A removal in one phase takes objects a later phase would otherwise plan
// for: a later phase is planned from the state the earlier ones leave, as
// the rebuild plans it after reading the state again.
TEST(PlanRebuild, PhasesArePlannedFromWhatTheEarlierOnesLeave) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::vector<std::string> want;
  } cases[] = {
      // Its LUN and the mapped LUN over it go with the backstore: not listed.
      {"leftover backstore exported to a host",
       [](World& w) {
         w.st.backstores["ulvo_vol_7"] = "/dev/mapper/ulvo_vol_7";
         w.st.targets[P].luns[7] = "ulvo_vol_7";
         w.st.targets[P].acls[IQN_P].mappedLuns[7] = 7;
       },
       {"leftover backstore ulvo_vol_7"}},
      // Remade, the backstore has lost its LUN and the mapped LUN: both are made.
      {"backstore on the raw disk",
       [](World& w) { w.st.backstores["ulvo_vol_2"] = "/dev/sdc"; },
       {"replace backstore ulvo_vol_2 /dev/sdc", "create lun 2 on " + P, "create mapped 2 in " + IQN_P}},
      {"host moved to the other target",
       [](World& w) {
         w.rows.hosts[1].ChapUsername = "u2";
         w.rows.hosts[1].ChapPassword = "p2";
       },
       {"create acl " + IQN_P + " on " + C, "chap " + IQN_P, "create lun 2 on " + C, "create mapped 2 in " + IQN_P,
        "leftover acl " + IQN_P + " on " + P, "leftover lun 2 on " + P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    EXPECT_EQ(steps(PlanRebuildPhases(w.st, w.rows)), c.want);
  }
  // With only additions there is one plan, taken as it is.
  World w;
  w.st = TargetState{};
  EXPECT_EQ(steps(PlanRebuildPhases(w.st, w.rows)), steps(PlanRebuild(w.st, w.rows)));
}

// The preview's lines: what is made, removed or set, in the rebuild's order
// and wording; how much is right; and whether anything would change.
TEST(PreviewRebuild, LinesCountsAndDrift) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::set<std::string> missing;
    std::vector<std::string> lines;
    int right;
    bool drift;
  } cases[] = {
      {"intact", [](World&) {}, {}, {}, 13, false},
      {"wiped",
       [](World& w) { w.st = TargetState{}; },
       {},
       {"    将创建 target: " + P + "\n", "    将创建 target: " + C + "\n", "    将创建 dmsetup 设备: ulvo_vol_1\n",
        "    将创建 backstore: ulvo_vol_1\n", "    将创建 dmsetup 设备: ulvo_vol_2\n", "    将创建 backstore: ulvo_vol_2\n",
        "    将创建 ACL: " + IQN_C + "\n", "    将设置 CHAP 认证: chapuser\n", "    将创建 ACL: " + IQN_P + "\n",
        "    将创建 LUN 1 (block/ulvo_vol_1)\n", "    将创建 mapped_lun: 1\n", "    将创建 LUN 2 (block/ulvo_vol_2)\n",
        "    将创建 mapped_lun: 2\n"},
       0,
       true},
      {"authentication off, stale backstore, wrong mapped LUN",
       [](World& w) {
         w.st.targets[C].authentication = false;
         w.st.backstores["ulvo_vol_2"] = "/dev/sdc";
         w.st.targets[C].acls[IQN_C].mappedLuns[1] = 3;
         w.st.targets[C].luns[3] = "ulvo_vol_1";
       },
       {},
       {"    将设置 target 认证: " + C + "\n", "    backstore ulvo_vol_2 指向 /dev/sdc，将删除\n",
        "    将创建 backstore: ulvo_vol_2\n", "    将删除 LUN 3 (block/ulvo_vol_1)\n",
        "    将删除 mapped_lun: 1 (指向 LUN 3)\n", "    将创建 mapped_lun: 1\n", "    将创建 LUN 2 (block/ulvo_vol_2)\n",
        "    将创建 mapped_lun: 2\n"},
       // plain target, 2 devices, ulvo_vol_1's backstore, 2 ACLs, CHAP, LUN 1
       8,
       true},
      {"leftovers; a foreign backstore and target are none",
       [](World& w) {
         w.st.devices["ulvo_vol_8"] = {1};
         w.st.devices["ulvo_vol_9"] = {0};
         w.st.backstores["disk0"] = "/dev/sdx";
         w.st.targets["iqn.2003-01.org.other:t"].luns[1] = "disk0";
         w.st.targets[C].acls["iqn.1994-05.com.example:ghost"] = {};
         w.st.targets[P].luns[4] = "ulvo_vol_2";
         w.st.targets[P].acls[IQN_P].mappedLuns[6] = 2;
       },
       {},
       {"  [跳过] dmsetup 设备 ulvo_vol_8 仍被使用，不会删除\n", "  将删除多余的 dmsetup 设备: ulvo_vol_9\n",
        "  将删除多余的 ACL iqn.1994-05.com.example:ghost (target " + C + ")\n",
        "    将删除 LUN 4 (block/ulvo_vol_2)\n",
        "  将删除多余的 mapped_lun 6 (ACL " + IQN_P + ", target " + P + ")\n"},
       13,
       true},
      {"only a device someone holds", [](World& w) { w.st.devices["ulvo_vol_8"] = {1}; }, {},
       {"  [跳过] dmsetup 设备 ulvo_vol_8 仍被使用，不会删除\n"}, 13, false},
      {"a disk gone and a mapping without its host",
       [](World& w) { w.rows.mappings.push_back({"vol-b", "ghost"}); },
       {"/dev/sdb"},
       {"  [将失败] vol-a: 设备 /dev/sdb 不存在\n", "  [将失败] vol-b -> ghost: 主机 ghost 不存在\n"},
       11,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    RebuildPreview p = PreviewRebuild(w.st, w.rows, c.missing);
    std::vector<std::string> lines;
    for (const auto& ch : p.changes) lines.push_back(ch.line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(p.right, c.right);
    EXPECT_EQ(p.drift(), c.drift);
    EXPECT_EQ(p.volumes, w.rows.volumes.size());
    EXPECT_EQ(p.mappings, w.rows.mappings.size());
  }
}

// ---- the rebuild against fakes ------------------------------------------------

// A fake appliance: targetcli and dmsetup are shell fakes over a configfs
// tree in the temp directory; a batch (more than two lines) swaps in the tree
// prepared in `after/`.
class RebuildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The batch applier sits where the configuration says; a test that
    // wants one writes it there.
    vopa::testing::WriteFile(fakes.dir() / "vopa.toml", "[database]\ndbPath = \"" + fakes.dbPath() +
                                                            "\"\n[iscsi]\ntargetName = \"" + P +
                                                            "\"\nchapTargetName = \"" + C +
                                                            "\"\nbatchApplier = \"" + applier() + "\"\n");
    cfs = fakes.dir() / "configfs";
    fs::create_directories(cfs + "/iscsi");
    SetConfigfsRootForTest(cfs);
    fakes.tool("dmsetup", "echo 'No devices found'");
    auto m = NewVdiskManagerAt(fakes.dbPath());
    ASSERT_TRUE(m) << m.error().text();
    mgr = std::move(*m);
  }
  void TearDown() override { SetConfigfsRootForTest(kConfigfsTarget); }

  template <class F>
  std::string capture(F fn) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    fn(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }
  int runs(const std::string& prog) {
    int n = 0;
    for (const auto& c : fakes.calls()) n += c.prog == prog;
    return n;
  }
  int targetcliRuns() { return runs("targetcli"); }
  std::string applier() const { return fakes.dir() / "vopa-lio-batch"; }
  // A fake target program that makes in configfs what the lines ask for:
  // the two targets (CHAP authentication included) and the plain host's ACL.
  std::string makesWhatItIsAsked() const {
    return "case \"$in\" in *'/iscsi create'*) mkdir -p '" + cfs + "/iscsi/" + P + "/tpgt_1' '" + cfs + "/iscsi/" + C +
           "/tpgt_1/attrib' && echo 1 > '" + cfs + "/iscsi/" + C + "/tpgt_1/attrib/authentication';; esac\n"
           "case \"$in\" in *'acls create'*) mkdir -p '" + cfs + "/iscsi/" + P + "/tpgt_1/acls/" + IQN_P + "';; esac\n";
  }

  FakeTools fakes;
  std::string cfs;
  vopa::vdisk::testing::RowManager mgr;
};

TEST_F(RebuildRun, IntactAppliancePrintsSkipsAndRunsNoTargetShell) {
  fs::create_directories(cfs + "/iscsi/" + P + "/tpgt_1");
  fs::create_directories(cfs + "/iscsi/" + C + "/tpgt_1/attrib");
  vopa::testing::WriteFile(cfs + "/iscsi/" + C + "/tpgt_1/attrib/authentication", "1\n");
  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_TRUE(res) << res.error().text();
  // Nothing was created, so no line says so.
  EXPECT_EQ(out, "    target " + P + " 已存在，跳过创建\n    target " + C +
                     " 已存在，跳过创建\n开始重建加密卷，共 0 个...\n\n开始重建主机，共 0 个...\n\n开始重建映射，共 0 个...\n");
  EXPECT_EQ(targetcliRuns(), 0);
}

TEST_F(RebuildRun, WipedTargetsComeInOneRunAndStockShellFailuresAreSeen) {
  // The stock shell: every line logged as failed on stderr, exit 0.
  fakes.tool("targetcli", "echo 'No such path /iscsi' >&2; exit 0");
  Result<RebuildResult> res;
  std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
  ASSERT_FALSE(res);
  // One batch, then the plain target on its own for its real error.
  EXPECT_EQ(res.error().text(), "命令执行失败,创建 target 失败: targetcli: No such path /iscsi, 输出: No such path /iscsi\n");
  EXPECT_EQ(targetcliRuns(), 2);
  EXPECT_EQ(out, "");
}

TEST_F(RebuildRun, BusyLockAtTheFirstTargetStepStops) {
  int fd = ::open(fakes.lockPath().c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto res = mgr.Rebuild(nullptr);
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "命令执行失败,创建 target 失败: 命令执行失败,targetcli 正在被占用,请稍后重试, 输出: ");
  EXPECT_EQ(targetcliRuns(), 0);
}

// Each batch goes to the applier when it is installed, to targetcli when it
// is not; an applier that says it cannot work here (status 3, nothing done)
// hands this batch and the rest of the run to targetcli.
TEST_F(RebuildRun, BatchesGoToTheApplierWhenItCanWork) {
  ASSERT_TRUE(mgr.insertHost("h-plain", IQN_P, "", ""));
  struct Case {
    const char* name;
    std::function<void()> install;
    int applierRuns, targetcliRuns;
  } cases[] = {
      {"installed", [this] { fakes.tool("vopa-lio-batch", makesWhatItIsAsked()); }, 1, 0},
      {"missing", [] {}, 0, 1},
      {"not executable",
       [this] {
         fakes.tool("vopa-lio-batch", makesWhatItIsAsked());
         ::chmod(applier().c_str(), 0644);
       },
       0, 1},
      {"unavailable", [this] { fakes.tool("vopa-lio-batch", "echo 'rtslib_fb cannot be imported' >&2; exit 3"); }, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfs + "/iscsi");
    fs::create_directories(cfs + "/iscsi");
    fs::remove(applier());
    fakes.tool("targetcli", makesWhatItIsAsked());
    c.install();
    fakes.clearCalls();
    Result<RebuildResult> res;
    std::string out = capture([&](std::FILE* f) { res = mgr.Rebuild(f); });
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->HostsSuccess, 1) << out;
    EXPECT_EQ(out, "    已创建 target: " + P + "\n    已创建 target: " + C +
                       "\n开始重建加密卷，共 0 个...\n\n开始重建主机，共 1 个...\n    已创建 ACL: " + IQN_P +
                       "\n  [成功] h-plain (IQN=" + IQN_P + ")\n\n开始重建映射，共 0 个...\n");
    EXPECT_EQ(runs("vopa-lio-batch"), c.applierRuns);
    EXPECT_EQ(targetcliRuns(), c.targetcliRuns);
    // Both get the same lines, nothing in argv: the targets and the ACL in
    // one run, since the plan only adds.
    const std::string lines = scripts::createTarget(P).text() + scripts::createTarget(C).text() +
                              scripts::enableAuthentication(C).text() + scripts::createAcl(P, IQN_P).text();
    for (const auto& call : fakes.calls()) {
      if (call.prog != "targetcli" && call.prog != "vopa-lio-batch") continue;
      EXPECT_TRUE(call.args.empty()) << call.prog;
      EXPECT_EQ(call.input, lines);
    }
  }
  EXPECT_NE(fakes.log().find("批量应用程序 " + applier() + " 不可用，改用 targetcli: exit status 3, 输出: rtslib_fb cannot be imported"),
            std::string::npos)
      << fakes.log();
}

}  // namespace
