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
      {"mapped LUN to its TPG LUN", FindMappedLun(st, kT, kIqn, 1), Finding::Ours, ""},
      {"mapped LUN elsewhere", FindMappedLun(st, kT, kIqn, 2), Finding::Foreign,
       "ACL " + kIqn + " 的 mapped_lun 2 已指向 LUN 3，不是 LUN 2"},
      {"mapped LUN missing", FindMappedLun(st, kT, kIqn, 5), Finding::Absent, ""},
      {"mapped LUN without an ACL", FindMappedLun(st, kC, kIqn, 1), Finding::Absent, ""},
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

}  // namespace
}  // namespace vopa::vdisk
