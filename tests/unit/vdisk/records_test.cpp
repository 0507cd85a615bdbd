// The records the commands show: a mapping read with its volume and host in
// one statement (the LUN the host sees, the TPG LUN, the target of the
// host's ACL), and a host with its target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostmap_fixture.h"

namespace vopa::hostmap_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// These tests check how a record is put together from a mapping row and the volume and host rows
// it names. The set-up stores three volumes with LUNs 1 to 3, one host without CHAP credentials
// and one with them, but no mapping, so each test adds the mapping rows it needs. The volume row
// gives the TPG LUN, and the host's credentials choose between the two targets.
class Records : public TargetFixture {
 public:
  void SetUp() override {
    TargetFixture::SetUp();
    ASSERT_TRUE(mgr.insertVolume({"vol1", 1, "/dev/sdb", "k1", 1, "zorp-yumo-plain64", ""}));
    ASSERT_TRUE(mgr.insertVolume({"vol2", 2, "/dev/sdc", "k2", 1, "zorp-yumo-plain64", ""}));
    ASSERT_TRUE(mgr.insertVolume({"vol3", 3, "/dev/sdd", "k3", 1, "zorp-yumo-plain64", ""}));
    ASSERT_TRUE(mgr.insertHost("plain", "iqn.2024-01.com.example:plain", "", ""));
    ASSERT_TRUE(mgr.insertHost("chap", "iqn.2024-01.com.example:chap", "chapuser1", "Secret123456"));
  }
};

TEST_F(Records, AMappingReadsItsLunAndTargetFromItsRows) {
  // rowLun goes into the mapping row; lun, tpgLun and target are what the record must show, empty
  // where nothing stored can supply them.
  struct Case {
    std::string name, volume, host;
    std::optional<int64_t> rowLun;  // none: a row of an older release
    std::optional<int64_t> lun, tpgLun;
    std::optional<std::string> target;
  };
  // The row's own number wins: vol2 has LUN 2 but is shown under 4. Only a row without a number
  // falls back to the volume's LUN, as vol3 does with 3.
  const std::vector<Case> cases = {
      {"plain host, mapped LUN on the row", "vol1", "plain", 0, 0, 1, std::string(kPlain)},
      {"CHAP host: the CHAP target", "vol2", "chap", 4, 4, 2, std::string(kChap)},
      {"older row: the volume's LUN", "vol3", "chap", std::nullopt, 3, 3, std::string(kChap)},
      {"host row gone: no target", "vol1", "gone", 2, 2, 1, std::nullopt},
      {"volume row gone: no TPG LUN", "nosuch", "plain", 5, 5, std::nullopt, std::string(kPlain)},
      {"both gone, older row: nothing known", "nosuch", "gone", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping table is keyed by volume name and vol1 and nosuch each come up twice, so the
    // previous case's row has to go first.
    sql("DELETE FROM tbl_mapping");
    // Some cases name a volume or host without a row, so this insert works only while foreign keys
    // are not enforced.
    ASSERT_TRUE(mgr.insertMapping(c.volume, c.host, c.rowLun));
    auto got = mgr.GetMappingRecord(c.volume);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    const vdisk::MappingRecord& m = **got;
    EXPECT_EQ(m.VolumeName, c.volume);
    EXPECT_EQ(m.Hostname, c.host);
    EXPECT_EQ(m.MappedLUN, c.lun);
    EXPECT_EQ(m.TpgLUN, c.tpgLun);
    EXPECT_EQ(m.Target, c.target);
    // The listing must agree with the single read and keep a mapping whose volume or host row is
    // gone.
    auto listed = mgr.ListMappingRecords();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].MappedLUN, c.lun);
    EXPECT_EQ((*listed)[0].Target, c.target);
  }
}

TEST_F(Records, MappingListsOrderByHostThenVolumeAndFilterByHost) {
  ASSERT_TRUE(mgr.insertMapping("vol3", "plain", 1));
  ASSERT_TRUE(mgr.insertMapping("vol2", "chap", 0));
  ASSERT_TRUE(mgr.insertMapping("vol1", "plain", std::nullopt));
  auto names = [](const Result<std::vector<vdisk::MappingRecord>>& r) {
    std::vector<std::string> out;
    for (const auto& m : *r) out.push_back(m.Hostname + "/" + m.VolumeName);
    return out;
  };
  // Rows went in as vol3, vol2, vol1, so this order can only come from sorting.
  auto all = mgr.ListMappingRecords();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_THAT(names(all), ElementsAre("chap/vol2", "plain/vol1", "plain/vol3"));
  auto plain = mgr.ListMappingRecords("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(names(plain), ElementsAre("plain/vol1", "plain/vol3"));
  // Both show 1 for different reasons: vol1 has no number and takes its volume's LUN 1, while vol3
  // has 1 on its row.
  EXPECT_THAT(*plain, ElementsAre(Field(&vdisk::MappingRecord::MappedLUN, std::optional<int64_t>(1)),
                                  Field(&vdisk::MappingRecord::MappedLUN, std::optional<int64_t>(1))));
  auto none = mgr.ListMappingRecords("nosuch");
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  // A value that would change the statement if it were written into it.
  auto quoted = mgr.ListMappingRecords("x' OR '1'='1");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().text();
  EXPECT_THAT(*quoted, IsEmpty());
  // A volume without a mapping is a successful read with an empty optional, not an error.
  auto missing = mgr.GetMappingRecord("vol4");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Records, AHostRecordNamesTheTargetOfItsAcl) {
  // Sorted by host name, so chap comes first although it was inserted second.
  auto hosts = mgr.ListHostRecords();
  ASSERT_TRUE(hosts.has_value()) << hosts.error().text();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].Hostname, "chap");
  EXPECT_EQ((*hosts)[0].Target, kChap);
  EXPECT_TRUE((*hosts)[0].chap());
  EXPECT_EQ((*hosts)[1].Hostname, "plain");
  EXPECT_EQ((*hosts)[1].Target, kPlain);
  EXPECT_FALSE((*hosts)[1].chap());

  // Without its CHAP the host's ACL is on the plain target.
  ASSERT_TRUE(mgr.clearChap("chap"));
  auto one = mgr.GetHostRecord("chap");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(one->Target, kPlain);
  EXPECT_FALSE(one->chap());
  // Unlike a missing mapping, a missing host is an error of its own kind.
  auto gone = mgr.GetHostRecord("nosuch");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(verror::Kind::NotFound));
}

}  // namespace
}  // namespace vopa::hostmap_test
