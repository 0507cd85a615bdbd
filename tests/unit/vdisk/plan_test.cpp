// The rebuild's plan: the comparison of state and rows, phase by phase, and
// the preview built from it (tables, no processes).
#include <gtest/gtest.h>

#include <type_traits>

#include <functional>
#include <set>

#include "rebuild_names.h"
#include "vdisk/plan.h"

using namespace vopa;
using namespace vopa::vdisk;
using namespace vopa::vdisk::testing::names;

namespace {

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
// The plan carries every key and password: the type itself refuses a copy,
// so neither a phase nor the preview can make one by accident.
static_assert(!std::is_copy_constructible_v<RebuildPlan> && !std::is_copy_assignable_v<RebuildPlan>);
static_assert(std::is_nothrow_move_constructible_v<RebuildPlan>);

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
      out.push_back(std::string(need(m.mappedLun)) + " mapped " + std::to_string(m.mapped) +
                    (m.mapped == m.lun ? "" : " -> lun " + std::to_string(m.lun)) + " in " + m.iqn);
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

// A mapping row's recorded mapped LUN is what the plan makes, keeps and
// leaves alone; the volume's LUN stays the TPG LUN. A row without a number
// (vol-a, vol-b) means the volume's LUN, as before.
TEST(PlanRebuild, TheRecordedMappedLunDecidesTheMappedSteps) {
  auto world = [] {
    World w;
    w.rows.volumes.push_back({"vol-c", 300, "/dev/sdd", KEY1, 1, "zorp-yumo-plain64"});
    w.rows.mappings.push_back({"vol-c", "h-plain", 0});
    w.st.devices[DMName(300)] = {1};
    w.st.backstores[DMName(300)] = MappedPath(DMName(300));
    w.st.targets[P].luns[300] = "ulvo_vol_300";
    w.st.targets[P].acls[IQN_P].mappedLuns[0] = 300;
    return w;
  };
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::vector<std::string> steps;
    std::vector<std::string> lines;  // the preview's
  } cases[] = {
      {"intact", [](World&) {}, {}, {}},
      {"mapped LUN lost",
       [](World& w) { w.st.targets[P].acls[IQN_P].mappedLuns.erase(0); },
       {"create mapped 0 -> lun 300 in " + IQN_P},
       {"    将创建 mapped_lun: 0\n"}},
      {"TPG LUN and mapped LUN lost",
       [](World& w) {
         w.st.targets[P].luns.erase(300);
         w.st.targets[P].acls[IQN_P].mappedLuns.erase(0);
       },
       {"create lun 300 on " + P, "create mapped 0 -> lun 300 in " + IQN_P},
       {"    将创建 LUN 300 (block/ulvo_vol_300)\n", "    将创建 mapped_lun: 0\n"}},
      // Under the volume's own number it is a leftover: no row explains it.
      {"mapped under the volume's number instead",
       [](World& w) {
         w.st.targets[P].acls[IQN_P].mappedLuns.erase(0);
         w.st.targets[P].acls[IQN_P].mappedLuns[300] = 300;
       },
       {"create mapped 0 -> lun 300 in " + IQN_P, "leftover mapped 300 in " + IQN_P},
       {"    将创建 mapped_lun: 0\n", "  将删除多余的 mapped_lun 300 (ACL " + IQN_P + ", target " + P + ")\n"}},
      {"recorded number pointing at another volume",
       [](World& w) { w.st.targets[P].acls[IQN_P].mappedLuns[0] = 2; },
       {"replace mapped 0 -> lun 300 in " + IQN_P},
       {"    将删除 mapped_lun: 0 (指向 LUN 2)\n", "    将创建 mapped_lun: 0\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w = world();
    c.change(w);
    EXPECT_EQ(steps(PlanRebuild(w.st, w.rows)), c.steps);
    RebuildPreview p = PreviewRebuild(w.st, w.rows);
    std::vector<std::string> lines;
    for (const auto& ch : p.changes) lines.push_back(ch.line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(p.drift(), !c.lines.empty());
    for (const auto& ch : p.changes) {
      if (ch.object == "mapped_lun" && ch.action == PreviewChange::Create) {
        EXPECT_EQ(ch.number, 0);
      }
    }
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
       {"  [跳过] dmsetup 设备 ulvo_vol_8 仍被使用，不会删除\n", "  将删除多余的 dmsetup 设备: ulvo_vol_9\n    其表 (含密钥) 将先保存到 kept-keys\n",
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

}  // namespace
