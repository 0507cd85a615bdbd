// The scripts vopa sends to the target shell, and how the target names an
// initiator in them.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vdisk/devmapper.h"
#include "vdisk/targetshell.h"

namespace vopa::vdisk {

std::string LowerIQN(std::string iqn) {
  std::transform(iqn.begin(), iqn.end(), iqn.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return iqn;
}

namespace scripts {
namespace {

constexpr const char* kBackstoreDir = "/backstores/block";

}  // namespace

std::string LunDir(const std::string& target) { return fmt::format("/iscsi/{}/tpg1/luns", target); }
std::string AclDir(const std::string& target) { return fmt::format("/iscsi/{}/tpg1/acls", target); }
// The target keeps initiator names lower-cased; a path must name the ACL so.
std::string AclPath(const std::string& target, const std::string& iqn) {
  return fmt::format("/iscsi/{}/tpg1/acls/{}", target, LowerIQN(iqn));
}

Script createBackstore(const std::string& dmName) {
  return {kBackstoreDir, fmt::format("create name={} dev={}", dmName, MappedPath(dmName))};
}
Script deleteBackstore(const std::string& dmName) {
  return {kBackstoreDir, fmt::format("delete {}", dmName)};
}
Script createTpgLun(const std::string& target, const std::string& dmName, int64_t lun) {
  // The new LUN goes into no ACL by itself: only the mapped LUN made next
  // for the one host exports it.
  return {LunDir(target),
          fmt::format("create {}/{} lun={} add_mapped_luns=false", kBackstoreDir, dmName, lun)};
}
Script deleteTpgLun(const std::string& target, int64_t lun) {
  return {LunDir(target), fmt::format("delete {}", lun)};
}
Script createTarget(const std::string& target) { return {"/iscsi", fmt::format("create {}", target)}; }
Script enableAuthentication(const std::string& chapTarget) {
  return {fmt::format("/iscsi/{}/tpg1", chapTarget), "set attribute authentication=1"};
}
Script createAcl(const std::string& target, const std::string& iqn) {
  // A new ACL gets none of the target's LUNs by itself.
  return {AclDir(target), fmt::format("create {} add_mapped_luns=false", LowerIQN(iqn))};
}
Script deleteAcl(const std::string& target, const std::string& iqn) {
  return {AclDir(target), fmt::format("delete {}", LowerIQN(iqn))};
}
Script setChap(const std::string& target, const std::string& iqn, const std::string& user,
               const utils::Secret& password) {
  return {AclPath(target, iqn), fmt::format("set auth userid={} password={}", user, password.view())};
}
Script listAcl(const std::string& target, const std::string& iqn) {
  return {AclPath(target, iqn), "ls"};
}
Script deleteMappedLun(const std::string& target, const std::string& iqn, int64_t mapped) {
  return {AclPath(target, iqn), fmt::format("delete mapped_lun={}", mapped)};
}
Script createMappedLun(const std::string& target, const std::string& iqn, int64_t mapped, int64_t lun) {
  return {AclPath(target, iqn),
          fmt::format("create mapped_lun={} tpg_lun_or_backstore={}", mapped, lun)};
}

}  // namespace scripts

}  // namespace vopa::vdisk
