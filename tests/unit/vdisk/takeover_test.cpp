// What a lifecycle step decides from the target's state before it makes
// anything: the numbers a new volume must not take, and which objects are
// taken over as the step would have made them.
#include <gtest/gtest.h>

#include "vdisk/state.h"

namespace vopa::vdisk {
namespace {

const std::string kT = "iqn.2024-01.test.vopa:plain";
const std::string kC = "iqn.2024-01.test.vopa:chap";
const std::string kIqn = "iqn.2024-01.com.example:h1";

// Plain target: LUN 1 the volume's, LUN 2 a foreign backstore, LUN 3 one
// without a block backstore; h1's ACL maps 1 -> 1 and 2 -> 3. The CHAP
// target holds LUN 9 and an empty ACL of another initiator.
TargetState sample() {
  TargetState st;
  st.fromConfigfs = true;
  TpgState& t = st.targets[kT];
  t.luns = {{1, "ulvo_vol_1"}, {2, "other"}, {3, ""}};
  t.acls[kIqn].mappedLuns = {{1, 1}, {2, 3}};
  TpgState& c = st.targets[kC];
  c.luns = {{9, "disk9"}};
  c.acls["iqn.2024-01.com.example:h2"];
  st.backstores = {{"ulvo_vol_1", "/dev/mapper/ulvo_vol_1"}, {"ulvo_vol_12", "/dev/sdq"}, {"other", "/dev/sdz"},
                   {"ulvo_vol_05", "/dev/sdy"}};
  st.devices = {{"ulvo_vol_1", {}}, {"ulvo_vol_20", {}}};
  return st;
}

TEST(Takeover, LunsInUseCoverEveryTargetBackstoreAndDevice) {
  EXPECT_EQ(LunsInUse(sample()), (std::set<int64_t>{1, 2, 3, 9, 12, 20}));
  EXPECT_TRUE(LunsInUse(TargetState{}).empty());
}

TEST(Takeover, EachStepTakesOverOnlyWhatItWouldHaveMade) {
  const TargetState st = sample();
  struct Case {
    const char* name;
    Finding got;
    Finding::Kind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"TPG LUN of the volume", FindTpgLun(st, kT, 1), Finding::Ours, ""},
      {"TPG LUN missing", FindTpgLun(st, kT, 4), Finding::Absent, ""},
      {"TPG LUN on a missing target", FindTpgLun(st, "iqn.2024-01.test.vopa:none", 1), Finding::Absent, ""},
      {"TPG LUN named in another case", FindTpgLun(st, "IQN.2024-01.TEST.VOPA:PLAIN", 1), Finding::Ours, ""},
      {"TPG LUN of a foreign backstore", FindTpgLun(st, kT, 2), Finding::Foreign,
       "target " + kT + " 的 LUN 2 已导出 other，不是 ulvo_vol_2"},
      {"TPG LUN without a block backstore", FindTpgLun(st, kT, 3), Finding::Foreign,
       "target " + kT + " 的 LUN 3 已导出 非 block 存储，不是 ulvo_vol_3"},
      {"mapped LUN to its TPG LUN", FindMappedLun(st, kT, kIqn, 1, 1), Finding::Ours, ""},
      {"mapped LUN elsewhere", FindMappedLun(st, kT, kIqn, 2, 2), Finding::Foreign,
       "ACL " + kIqn + " 的 mapped_lun 2 已指向 LUN 3，不是 LUN 2"},
      // The number the host sees and the TPG LUN are judged apart.
      {"mapped LUN of another number to its TPG LUN", FindMappedLun(st, kT, kIqn, 2, 3), Finding::Ours, ""},
      {"mapped LUN of another number elsewhere", FindMappedLun(st, kT, kIqn, 1, 3), Finding::Foreign,
       "ACL " + kIqn + " 的 mapped_lun 1 已指向 LUN 1 (ulvo_vol_1)，不是 LUN 3"},
      {"mapped LUN missing", FindMappedLun(st, kT, kIqn, 5, 5), Finding::Absent, ""},
      {"mapped LUN without an ACL", FindMappedLun(st, kC, kIqn, 1, 1), Finding::Absent, ""},
      {"ACL mapping nothing", FindAcl(st, kC, "iqn.2024-01.com.example:H2"), Finding::Ours, ""},
      {"ACL mapping LUNs", FindAcl(st, kT, kIqn), Finding::Foreign,
       "target " + kT + " 上已有 ACL " + kIqn + "，且已映射 mapped_lun 1 -> LUN 1, mapped_lun 2 -> LUN 3"},
      {"ACL on the other target only", FindAcl(st, kC, kIqn), Finding::Absent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.kind, c.kind);
    EXPECT_EQ(c.got.detail, c.detail);
  }
}

// The mapped LUN a new mapping gets: the volume's own number where rtslib
// allows it and the ACL has it free, else the lowest free one; a host whose
// ACL has no number 0 to 255 left gets none.
TEST(Takeover, MappedLunIsTheVolumesOwnWhenItFitsElseTheLowestFree) {
  std::map<int64_t, int64_t> full;
  for (int64_t m = 0; m <= kMaxMappedLun; ++m) full[m] = 1000 + m;
  std::map<int64_t, int64_t> fullButOurs = full;
  fullButOurs[200] = 300;
  struct Case {
    const char* name;
    int64_t lun;
    std::optional<std::map<int64_t, int64_t>> acl;  // nullopt: no ACL on the target
    std::set<int64_t> rows;                         // numbers of the host's other rows
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"own number, empty ACL", 7, std::map<int64_t, int64_t>{}, {}, 7},
      {"own number, no ACL yet", 7, std::nullopt, {}, 7},
      {"own number 255 is the last that fits", 255, std::map<int64_t, int64_t>{{0, 9}}, {}, 255},
      {"own number above 255: the lowest free", 256, std::map<int64_t, int64_t>{}, {}, 0},
      {"above 255, low numbers in the ACL", 300, std::map<int64_t, int64_t>{{0, 1}, {1, 2}, {3, 4}}, {}, 2},
      {"above 255, low numbers held by rows", 300, std::map<int64_t, int64_t>{{0, 1}}, {1, 2}, 3},
      {"own number pointing elsewhere in the ACL", 5, std::map<int64_t, int64_t>{{5, 9}, {0, 8}}, {}, 1},
      {"own number held by another row", 5, std::map<int64_t, int64_t>{}, {0, 5}, 1},
      {"own number already ours (an interrupted run)", 5, std::map<int64_t, int64_t>{{5, 5}}, {}, 5},
      {"another number already ours", 300, std::map<int64_t, int64_t>{{0, 9}, {4, 300}}, {}, 4},
      {"ours but held by a row is not taken over", 300, std::map<int64_t, int64_t>{{4, 300}}, {0, 4}, 1},
      {"256 mapped LUNs in the ACL", 7, full, {}, std::nullopt},
      {"256 numbers held by the ACL and the rows", 300, std::map<int64_t, int64_t>{{0, 9}}, [] {
         std::set<int64_t> s;
         for (int64_t m = 1; m <= kMaxMappedLun; ++m) s.insert(m);
         return s;
       }(), std::nullopt},
      {"a full ACL with one already ours", 300, fullButOurs, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AclState> acl;
    if (c.acl) acl.emplace().mappedLuns = *c.acl;
    EXPECT_EQ(PickMappedLun(acl ? &*acl : nullptr, c.lun, c.rows), c.want);
  }
}

}  // namespace
}  // namespace vopa::vdisk
