// The target-shell lines the tests expect, spelled out once (never built by
// the code under test); each layer ends them the way its fake logs them.
#pragma once

#include <string>

namespace vopa::testing::lines {

inline std::string createAcl(const std::string& t, const std::string& iqn) {
  return "/iscsi/" + t + "/tpg1/acls create " + iqn + " add_mapped_luns=false";
}
inline std::string deleteAcl(const std::string& t, const std::string& iqn) {
  return "/iscsi/" + t + "/tpg1/acls delete " + iqn;
}
inline std::string listAcl(const std::string& t, const std::string& iqn) {
  return "/iscsi/" + t + "/tpg1/acls/" + iqn + " ls";
}
inline std::string deleteMapped(const std::string& t, const std::string& iqn, int lun) {
  return "/iscsi/" + t + "/tpg1/acls/" + iqn + " delete mapped_lun=" + std::to_string(lun);
}
// Mapped LUN `m` pointing at TPG LUN `lun`.
inline std::string createMapped(const std::string& t, const std::string& iqn, int m, int lun) {
  return "/iscsi/" + t + "/tpg1/acls/" + iqn + " create mapped_lun=" + std::to_string(m) +
         " tpg_lun_or_backstore=" + std::to_string(lun);
}
inline std::string createMapped(const std::string& t, const std::string& iqn, int lun) {
  return createMapped(t, iqn, lun, lun);
}
inline std::string setChap(const std::string& t, const std::string& iqn, const std::string& u, const std::string& p) {
  return "/iscsi/" + t + "/tpg1/acls/" + iqn + " set auth userid=" + u + " password=" + p;
}
inline std::string createLun(const std::string& t, int lun) {
  return "/iscsi/" + t + "/tpg1/luns create /backstores/block/ulvo_vol_" + std::to_string(lun) +
         " lun=" + std::to_string(lun) + " add_mapped_luns=false";
}
inline std::string deleteLun(const std::string& t, int lun) {
  return "/iscsi/" + t + "/tpg1/luns delete " + std::to_string(lun);
}
inline std::string deleteBackstore(int lun) { return "/backstores/block delete ulvo_vol_" + std::to_string(lun); }

}  // namespace vopa::testing::lines
