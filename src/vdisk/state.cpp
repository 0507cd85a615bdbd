// Reading the target's state: configfs, the target shell's listing, and
// device-mapper's device list, all into one TargetState.
#include "vdisk/state.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "utils/exec.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

namespace fs = std::filesystem;
using utils::TrimSpaceView;

std::string& configfsRoot() {
  static std::string root = kConfigfsTarget;
  return root;
}

std::optional<int64_t> parseNumber(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// N of "<prefix>N".
std::optional<int64_t> numberAfter(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return parseNumber(name.substr(prefix.size()));
}

std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpaceView(ss.str()));
}

std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

bool isDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// The target of the one symbolic link in a LUN or mapped-LUN directory.
std::optional<fs::path> linkIn(const fs::path& dir) {
  for (const auto& e : entries(dir)) {
    std::error_code ec;
    if (!e.is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) return target;
  }
  return std::nullopt;
}

void readTpg(const fs::path& tpgDir, const StateScope& scope, TpgState& tpg) {
  tpg.authentication = readSmallFile(tpgDir / "attrib" / "authentication") == "1";
  // The ACLs first: with one LUN asked for, the LUNs its mapped LUNs lead
  // to are read as well, so that a finding can say what they export.
  std::set<int64_t> wanted;
  if (scope.onlyLun) wanted.insert(*scope.onlyLun);
  if (scope.acls) {
    const std::string only = scope.onlyInitiator ? LowerIQN(*scope.onlyInitiator) : "";
    for (const auto& e : entries(tpgDir / "acls")) {
      if (!isDir(e)) continue;
      std::string name = LowerIQN(e.path().filename().string());
      if (scope.onlyInitiator && name != only) continue;
      AclState acl;
      acl.userid = readSmallFile(e.path() / "auth" / "userid");
      acl.password = readSmallFile(e.path() / "auth" / "password");
      acl.hasAuth = !acl.userid->empty();
      for (const auto& m : entries(e.path())) {
        auto mlun = numberAfter(m.path().filename().string(), "lun_");
        if (!mlun || !isDir(m)) continue;
        auto link = linkIn(m.path());
        auto k = link ? numberAfter(link->filename().string(), "lun_") : std::nullopt;
        acl.mappedLuns[*mlun] = k.value_or(-1);
        if (k) wanted.insert(*k);
      }
      tpg.acls[std::move(name)] = std::move(acl);
    }
  }
  if (!scope.luns) return;
  for (const auto& e : entries(tpgDir / "lun")) {
    auto k = numberAfter(e.path().filename().string(), "lun_");
    if (!k || !isDir(e) || (scope.onlyLun && wanted.count(*k) == 0)) continue;
    auto link = scope.lunExports ? linkIn(e.path()) : std::nullopt;
    // .../core/iblock_N/NAME: only block backstores are ours to compare.
    tpg.luns[*k] = link ? link->filename().string() : "";
  }
}

}  // namespace

std::optional<int64_t> VopaLunOf(const std::string& name) {
  auto n = numberAfter(name, "ulvo_vol_");
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::string LowerIQN(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const TpgState* TargetState::tpg(const std::string& target) const {
  auto it = targets.find(LowerIQN(target));
  return it == targets.end() ? nullptr : &it->second;
}

const AclState* TargetState::acl(const std::string& target, const std::string& iqn) const {
  const TpgState* t = tpg(target);
  if (t == nullptr) return nullptr;
  auto it = t->acls.find(LowerIQN(iqn));
  return it == t->acls.end() ? nullptr : &it->second;
}

std::optional<int64_t> TargetState::lunOfBackstore(const std::string& target, const std::string& name) const {
  const TpgState* t = tpg(target);
  if (t == nullptr) return std::nullopt;
  for (const auto& [k, bs] : t->luns)
    if (bs == name) return k;
  return std::nullopt;
}

Finding FindTpgLun(const TargetState& st, const std::string& target, int64_t lun) {
  const TpgState* t = st.tpg(target);
  if (t == nullptr) return {};
  auto it = t->luns.find(lun);
  if (it == t->luns.end()) return {};
  if (it->second == DMName(lun)) return {Finding::Ours, ""};
  return {Finding::Foreign, fmt::format("target {} 的 LUN {} 已导出 {}，不是 {}", target, lun,
                                        it->second.empty() ? "非 block 存储" : it->second, DMName(lun))};
}

Finding FindMappedLun(const TargetState& st, const std::string& target, const std::string& iqn, int64_t mapped,
                      int64_t lun) {
  const AclState* acl = st.acl(target, iqn);
  if (acl == nullptr) return {};
  auto it = acl->mappedLuns.find(mapped);
  if (it == acl->mappedLuns.end()) return {};
  if (it->second == lun) return {Finding::Ours, ""};
  std::string to = it->second < 0 ? "未知对象" : fmt::format("LUN {}", it->second);
  if (const TpgState* t = st.tpg(target); t != nullptr && it->second >= 0)
    if (auto l = t->luns.find(it->second); l != t->luns.end() && !l->second.empty()) to += fmt::format(" ({})", l->second);
  return {Finding::Foreign,
          fmt::format("ACL {} 的 mapped_lun {} 已指向 {}，不是 LUN {}", LowerIQN(iqn), mapped, to, lun)};
}

std::optional<int64_t> PickMappedLun(const AclState* acl, int64_t lun, const std::set<int64_t>& taken) {
  auto inAcl = [&](int64_t m) -> std::optional<int64_t> {
    if (acl == nullptr) return std::nullopt;
    auto it = acl->mappedLuns.find(m);
    if (it == acl->mappedLuns.end()) return std::nullopt;
    return it->second;
  };
  if (lun >= 0 && lun <= kMaxMappedLun && !taken.contains(lun)) {
    auto to = inAcl(lun);
    if (!to || *to == lun) return lun;
  }
  if (acl != nullptr)
    for (const auto& [m, k] : acl->mappedLuns)
      if (k == lun && m >= 0 && m <= kMaxMappedLun && !taken.contains(m)) return m;
  for (int64_t m = 0; m <= kMaxMappedLun; ++m)
    if (!taken.contains(m) && !inAcl(m)) return m;
  return std::nullopt;
}

Finding FindAcl(const TargetState& st, const std::string& target, const std::string& iqn) {
  const AclState* acl = st.acl(target, iqn);
  if (acl == nullptr) return {};
  if (acl->mappedLuns.empty()) return {Finding::Ours, ""};
  std::string luns;
  for (const auto& [m, k] : acl->mappedLuns) luns += fmt::format("{}mapped_lun {} -> LUN {}", luns.empty() ? "" : ", ", m, k);
  return {Finding::Foreign, fmt::format("target {} 上已有 ACL {}，且已映射 {}", target, LowerIQN(iqn), luns)};
}

std::set<int64_t> LunsInUse(const TargetState& st) {
  std::set<int64_t> out;
  for (const auto& [name, tpg] : st.targets)
    for (const auto& [k, bs] : tpg.luns) out.insert(k);
  for (const auto& [name, dev] : st.backstores)
    if (auto n = VopaLunOf(name)) out.insert(*n);
  for (const auto& [name, dev] : st.devices)
    if (auto n = VopaLunOf(name)) out.insert(*n);
  return out;
}

StateScope StateScope::Initiator(const std::string& iqn) {
  StateScope s;
  s.devices = s.backstores = s.backstorePaths = s.luns = s.lunExports = false;
  s.onlyInitiator = iqn;
  return s;
}

StateScope StateScope::Lun(int64_t lun) {
  StateScope s;
  s.devices = s.backstores = s.backstorePaths = s.acls = false;
  s.onlyLun = lun;
  return s;
}

StateScope StateScope::Mapping(const std::string& iqn, int64_t lun) {
  StateScope s = Lun(lun);
  s.acls = true;
  s.onlyInitiator = iqn;
  return s;
}

StateScope StateScope::Volumes() {
  StateScope s;
  s.backstorePaths = s.lunExports = s.acls = false;
  return s;
}

Result<TargetState> ReadConfigfs(const std::string& root, const StateScope& scope) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return FailText(fmt::format("configfs {} 不可读", root));
  TargetState st;
  st.fromConfigfs = true;
  for (const auto& hba : scope.backstores ? entries(fs::path(root) / "core") : std::vector<fs::directory_entry>{}) {
    if (!isDir(hba) || hba.path().filename().string().rfind("iblock_", 0) != 0) continue;
    for (const auto& so : entries(hba.path())) {
      if (!isDir(so) || !fs::exists(so.path() / "udev_path", ec)) continue;
      st.backstores[so.path().filename().string()] = scope.backstorePaths ? readSmallFile(so.path() / "udev_path") : "";
    }
  }
  for (const auto& t : entries(fs::path(root) / "iscsi")) {
    // Targets only: iscsi/ also holds discovery_auth and lio_version.
    const std::string name = t.path().filename().string();
    if (!isDir(t) || (name.rfind("iqn.", 0) != 0 && name.rfind("naa.", 0) != 0 && name.rfind("eui.", 0) != 0))
      continue;
    TpgState tpg;
    if (fs::is_directory(t.path() / "tpgt_1", ec)) readTpg(t.path() / "tpgt_1", scope, tpg);
    st.targets[LowerIQN(t.path().filename().string())] = std::move(tpg);
  }
  return st;
}

TargetState ParseTargetcliListing(const std::string& text) {
  // "  | o- NAME ........ [SUMMARY]": the depth is the indent, two columns a level.
  static const RE2 node(R"(^([ |]*)o- (\S+)(?: \.+)?(?: \[(.*)\])?\s*$)");
  static const RE2 mapped(R"(^lun(\d+) )");
  TargetState st;
  std::vector<std::string> path;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A prompt may precede the first node when the listing came through a script.
    if (auto p = line.find("o- "); p != std::string::npos && p > 0 && line.compare(0, 2, "/>") == 0)
      line = line.substr(p);
    std::string indent, name, summary;
    if (!RE2::FullMatch(line, node, &indent, &name, &summary)) continue;
    const size_t depth = indent.size() / 2;
    if (depth == 0 && name == "/") {
      path.clear();
      continue;
    }
    path.resize(std::min(path.size(), depth > 0 ? depth - 1 : 0));
    path.push_back(name);
    const size_t n = path.size();
    if (n == 3 && path[0] == "backstores" && path[1] == "block") {
      st.backstores[name] = summary.substr(0, summary.find(' '));
    } else if (n >= 2 && path[0] == "iscsi") {
      TpgState& tpg = st.targets[LowerIQN(path[1])];
      if (n < 3 || path[2] != "tpg1") continue;
      if (n == 3) {
        tpg.authentication = summary.find("no-auth") == std::string::npos && summary.find("auth") != std::string::npos;
      } else if (n == 5 && path[3] == "luns") {
        auto k = numberAfter(name, "lun");
        if (!k) continue;
        std::string bs = summary.substr(0, summary.find(' '));
        if (bs.rfind("block/", 0) == 0) bs = bs.substr(6);
        tpg.luns[*k] = bs;
      } else if (n == 5 && path[3] == "acls") {
        AclState& acl = tpg.acls[LowerIQN(name)];
        acl.hasAuth = summary.find("auth") != std::string::npos;
      } else if (n == 6 && path[3] == "acls") {
        auto m = numberAfter(name, "mapped_lun");
        std::string k;
        if (!m) continue;
        AclState& acl = tpg.acls[LowerIQN(path[4])];
        acl.mappedLuns[*m] = RE2::PartialMatch(summary, mapped, &k) ? parseNumber(k).value_or(-1) : -1;
      }
    }
  }
  return st;
}

std::map<std::string, DmDevice> ParseDmInfo(const std::string& text) {
  std::map<std::string, DmDevice> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpaceView(line);
    auto colon = l.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string name(l.substr(0, colon));
    if (!VopaLunOf(name)) continue;
    auto open = parseNumber(TrimSpaceView(l.substr(colon + 1)));
    // An unreadable count is taken as open: such a device is never removed.
    out[name].openCount = open ? static_cast<int>(*open) : 1;
  }
  return out;
}

void SetConfigfsRootForTest(const std::string& path) { configfsRoot() = path; }

Result<TargetState> ReadTargetState(const StateScope& scope) {
  TargetState st;
  std::error_code ec;
  if (!configfsRoot().empty() && fs::is_directory(configfsRoot(), ec)) {
    auto cfs = ReadConfigfs(configfsRoot(), scope);
    if (!cfs) return Fail(cfs.error());
    st = std::move(*cfs);
  } else {
    auto res = listTargetCLI();
    if (!res.ok()) return Fail(detail::scriptError("读取 targetcli 配置失败", res));
    st = ParseTargetcliListing(res.output);
  }
  if (!scope.devices) return st;
  auto dm = utils::ExecuteCmd("dmsetup", {"info", "-c", "--noheadings", "-o", "name,open", "--separator", ":"});
  if (!dm.ok()) return Fail(detail::scriptError("读取 dmsetup 设备失败", dm));
  st.devices = ParseDmInfo(dm.output);
  return st;
}

}  // namespace vopa::vdisk
