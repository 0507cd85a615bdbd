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
#include "vdisk/devmapper.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

namespace fs = std::filesystem;
using utils::TrimSpaceView;

// One string shared by the whole process and handed out by reference: SetConfigfsRootForTest
// writes through it and ReadTargetState reads it. There is no lock around it.
std::string& configfsRoot() {
  static std::string root = kConfigfsTarget;
  return root;
}

// Accepts only text that is a number from end to end. "0" and "12" pass; "07", "12a", the empty
// string and a value too large for 64 bits give nothing. Refusing leading zeros keeps two
// directory names from standing for the same LUN. A minus sign is accepted.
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

// A file that cannot be opened reads as "", the same as an empty one, so callers cannot tell the
// two apart. The trimmed view points into a temporary and must be copied into the returned string
// within the same statement.
std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpaceView(ss.str()));
}

// Never fails: a directory that cannot be opened gives an empty list, and an error on the way ends
// the list with what was read so far. The order is whatever the file system delivers.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

// is_directory follows links, so a link to a directory would pass without the second test.
bool isDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// The target of the one symbolic link in a LUN or mapped-LUN directory.
std::optional<fs::path> linkIn(const fs::path& dir) {
  // Returns the link's text as stored, without resolving it. Callers use only the last names in
  // that path, so it does not matter whether it is relative. Links that cannot be read are passed
  // over.
  for (const auto& e : entries(dir)) {
    std::error_code ec;
    if (!e.is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) return target;
  }
  return std::nullopt;
}

// What a TPG LUN's link (.../core/HBA_N/NAME) exports, as the listing
// names it: a block backstore by its name alone, any other kind with its
// kind first ("fileio/NAME"), so that only a block backstore can be taken
// for one of ours.
std::string exportName(const fs::path& link) {
  // For example .../core/iblock_0/vol gives "vol", .../core/fileio_1/vol gives "fileio/vol" and
  // .../core/rd_mcp_2/vol gives "ramdisk/vol". A parent directory that does not fit the pattern
  // gives "?/vol", which cannot equal a plain block name either.
  const std::string name = link.filename().string();
  const std::string hba = link.parent_path().filename().string();
  static const RE2 kind(R"(([a-z_]+?)_\d+)");
  std::string k;
  if (!RE2::FullMatch(hba, kind, &k)) return "?/" + name;
  if (k == "iblock") return name;
  if (k == "rd_mcp") k = "ramdisk";
  return k + "/" + name;
}

void readTpg(const fs::path& tpgDir, const StateScope& scope, TpgState& tpg) {
  tpg.authentication = readSmallFile(tpgDir / "attrib" / "authentication") == "1";
  // The ACLs first: with one LUN asked for, the LUNs its mapped LUNs lead
  // to are read as well, so that a finding can say what they export.
  std::set<int64_t> wanted;
  // The set restricts the LUN loop below only when onlyLun is set; numbers added to it otherwise
  // have no effect.
  if (scope.onlyLun) wanted.insert(*scope.onlyLun);
  if (scope.acls) {
    const std::string only = scope.onlyInitiator ? LowerIQN(*scope.onlyInitiator) : "";
    for (const auto& e : entries(tpgDir / "acls")) {
      if (!isDir(e)) continue;
      std::string name = LowerIQN(e.path().filename().string());
      // Another initiator's ACL is either skipped or, with otherAclLinks, read for its mapped LUNs
      // only. Its userid and password are then left unset, which differs from having been read as
      // empty.
      const bool other = scope.onlyInitiator && name != only;
      if (other && !scope.otherAclLinks) continue;
      AclState acl;
      if (!other) {
        acl.userid = readSmallFile(e.path() / "auth" / "userid");
        acl.password = readSmallFile(e.path() / "auth" / "password");
        acl.hasAuth = !acl.userid->empty();
      }
      for (const auto& m : entries(e.path())) {
        auto mlun = numberAfter(m.path().filename().string(), "lun_");
        if (!mlun || !isDir(m)) continue;
        auto link = linkIn(m.path());
        auto k = link ? numberAfter(link->filename().string(), "lun_") : std::nullopt;
        // A mapped LUN whose link is missing or unreadable is kept with -1. Its number still
        // counts as occupied for PickMappedLun, and -1 equals no real LUN in the comparisons.
        acl.mappedLuns[*mlun] = k.value_or(-1);
        // With LUN 5 asked for and this initiator's mapped LUN 2 leading to LUN 9, LUN 9 is read
        // as well, and FindMappedLun can then name what it exports. Other initiators' links do not
        // widen the set.
        if (k && !other) wanted.insert(*k);
      }
      tpg.acls[std::move(name)] = std::move(acl);
    }
  }
  if (!scope.luns) return;
  for (const auto& e : entries(tpgDir / "lun")) {
    auto k = numberAfter(e.path().filename().string(), "lun_");
    if (!k || !isDir(e) || (scope.onlyLun && wanted.count(*k) == 0)) continue;
    auto link = scope.lunExports ? linkIn(e.path()) : std::nullopt;
    // An empty string means that the export was not asked for or that the link could not be read.
    // The LUN number itself is recorded either way, which is all LunsInUse needs.
    tpg.luns[*k] = link ? exportName(*link) : "";
  }
}

}  // namespace

// Target names are stored lower-cased by both readers, so the lookup must lower-case too. The
// pointer leads into this object's map and is valid only as long as the TargetState and that entry
// are.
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

// Compares with the name as exportName gives it, so a plain name finds only block backstores. It
// needs a state read with lunExports; without it the LUNs carry empty names.
std::optional<int64_t> TargetState::lunOfBackstore(const std::string& target, const std::string& name) const {
  const TpgState* t = tpg(target);
  if (t == nullptr) return std::nullopt;
  for (const auto& [k, bs] : t->luns)
    if (bs == name) return k;
  return std::nullopt;
}

// A default Finding means that the LUN is not in st, which is also the case when the scope did not
// read it. The caller must therefore have read this LUN together with its export. The LUN is Ours
// only if it exports exactly the backstore that DMName gives for this number.
Finding FindTpgLun(const TargetState& st, const std::string& target, int64_t lun) {
  const TpgState* t = st.tpg(target);
  if (t == nullptr) return {};
  auto it = t->luns.find(lun);
  if (it == t->luns.end()) return {};
  if (it->second == DMName(lun)) return {Finding::Ours, ""};
  return {Finding::Foreign, fmt::format("target {} 的 LUN {} 已导出 {}，不是 {}", target, lun,
                                        it->second.empty() ? "非 block 存储" : it->second, DMName(lun))};
}

// Ours means that the mapped LUN exists and already leads to this LUN. One leading elsewhere, or
// with an unreadable link (-1), is Foreign.
Finding FindMappedLun(const TargetState& st, const std::string& target, const std::string& iqn, int64_t mapped,
                      int64_t lun) {
  const AclState* acl = st.acl(target, iqn);
  if (acl == nullptr) return {};
  auto it = acl->mappedLuns.find(mapped);
  if (it == acl->mappedLuns.end()) return {};
  if (it->second == lun) return {Finding::Ours, ""};
  std::string to = it->second < 0 ? "未知对象" : fmt::format("LUN {}", it->second);
  // Adds what the other LUN exports when it was read, for example "LUN 9 (fileio/vol)", so that
  // the message shows what occupies the number.
  if (const TpgState* t = st.tpg(target); t != nullptr && it->second >= 0)
    if (auto l = t->luns.find(it->second); l != t->luns.end() && !l->second.empty()) to += fmt::format(" ({})", l->second);
  return {Finding::Foreign,
          fmt::format("ACL {} 的 mapped_lun {} 已指向 {}，不是 LUN {}", LowerIQN(iqn), mapped, to, lun)};
}

// Tries three choices in turn: the LUN's own number, a mapped LUN in the ACL that already leads to
// this LUN, then the lowest free number. Numbers in taken are passed over at each step. For LUN 5
// with an ACL holding 5 -> 9 and 2 -> 5 the answer is 2; if 2 is taken, it is 0. With every number
// occupied nothing is returned.
std::optional<int64_t> PickMappedLun(const AclState* acl, int64_t lun, const std::set<int64_t>& taken) {
  auto inAcl = [&](int64_t m) -> std::optional<int64_t> {
    if (acl == nullptr) return std::nullopt;
    auto it = acl->mappedLuns.find(m);
    if (it == acl->mappedLuns.end()) return std::nullopt;
    return it->second;
  };
  // A number already in the ACL is still usable if it leads to this very LUN, so repeating the
  // choice after a mapping was made gives the same answer. A LUN outside the range falls through
  // to the later steps.
  if (lun >= 0 && lun <= kMaxMappedLun && !taken.contains(lun)) {
    auto to = inAcl(lun);
    if (!to || *to == lun) return lun;
  }
  if (acl != nullptr)
    for (const auto& [m, k] : acl->mappedLuns)
      if (k == lun && m >= 0 && m <= kMaxMappedLun && !taken.contains(m)) return m;
  // inAcl returns an optional, and the test is on its presence: a number mapped to LUN 0 counts as
  // used.
  for (int64_t m = 0; m <= kMaxMappedLun; ++m)
    if (!taken.contains(m) && !inAcl(m)) return m;
  return std::nullopt;
}

// An existing ACL without mapped LUNs exports nothing and can be taken over as Ours. A single
// mapped LUN makes it Foreign, whichever LUN it leads to.
Finding FindAcl(const TargetState& st, const std::string& target, const std::string& iqn) {
  const AclState* acl = st.acl(target, iqn);
  if (acl == nullptr) return {};
  if (acl->mappedLuns.empty()) return {Finding::Ours, ""};
  std::string luns;
  for (const auto& [m, k] : acl->mappedLuns) luns += fmt::format("{}mapped_lun {} -> LUN {}", luns.empty() ? "" : ", ", m, k);
  return {Finding::Foreign, fmt::format("target {} 上已有 ACL {}，且已映射 {}", target, LowerIQN(iqn), luns)};
}

// Lists the mapped LUNs through which an initiator other than the host's reaches TPG LUN lun on
// the given targets. The state must hold the other ACLs' links, as StateScope::Mapping asks for;
// ACLs that were not read are simply absent from the result.
std::vector<Exposure> OtherMappedLuns(const TargetState& st, const std::vector<std::string>& targets,
                                      const std::string& target, const std::string& iqn, int64_t lun) {
  std::vector<Exposure> out;
  const std::string dm = DMName(lun);
  for (const auto& t : targets) {
    const TpgState* tpg = st.tpg(t);
    if (tpg == nullptr) continue;
    // On the host's own target, TPG LUN `lun` is the one it will use,
    // whatever it exports now; elsewhere only one exporting the volume.
    auto exported = tpg->luns.find(lun);
    const bool ownTarget = LowerIQN(t) == LowerIQN(target);
    // On another target the same number may export a different volume. With lun 5, a target whose
    // LUN 5 exports anything but DMName(5) is passed over.
    if (!ownTarget && (exported == tpg->luns.end() || exported->second != dm)) continue;
    for (const auto& [a, acl] : tpg->acls) {
      if (ownTarget && a == LowerIQN(iqn)) continue;
      for (const auto& [m, k] : acl.mappedLuns)
        if (k == lun) out.push_back({LowerIQN(t), a, m});
    }
  }
  return out;
}

// Joins three sources, because a number can be held by a backstore or a device that no TPG LUN
// exports. Numbers from all targets go into one set; names that VopaLunOf does not recognise are
// ignored. A source that the scope left out contributes nothing, so its numbers would look free.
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

// Leaves only the ACL part switched on, and that for one initiator, so no dmsetup run is needed.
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

// Starts from Lun, which switches the ACLs off, so they must be switched on again afterwards.
// Other initiators' links are included for OtherMappedLuns. With backstores still off,
// onlyBackstore makes ReadConfigfs look up one name without listing them all.
StateScope StateScope::Mapping(const std::string& iqn, int64_t lun) {
  StateScope s = Lun(lun);
  s.acls = true;
  s.onlyInitiator = iqn;
  s.otherAclLinks = true;
  s.onlyBackstore = DMName(lun);
  return s;
}

// Reads the devices, backstore names and LUN numbers that LunsInUse draws on, and skips the paths,
// exports and ACLs it does not look at.
StateScope StateScope::Volumes() {
  StateScope s;
  s.backstorePaths = s.lunExports = s.acls = false;
  return s;
}

// Fails only when the root is not a directory. Anything unreadable below it is left out or read as
// empty, without an error.
Result<TargetState> ReadConfigfs(const std::string& root, const StateScope& scope) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return FailText(fmt::format("configfs {} 不可读", root));
  TargetState st;
  st.fromConfigfs = true;
  const bool anyBackstore = scope.backstores || scope.onlyBackstore;
  for (const auto& hba : anyBackstore ? entries(fs::path(root) / "core") : std::vector<fs::directory_entry>{}) {
    // Only iblock directories are read, so st.backstores holds block backstores alone, as it does
    // when filled from the shell's listing.
    if (!isDir(hba) || hba.path().filename().string().rfind("iblock_", 0) != 0) continue;
    if (!scope.backstores) {  // the one asked for: a look-up, not a listing
      const fs::path so = hba.path() / *scope.onlyBackstore;
      if (fs::exists(so / "udev_path", ec)) st.backstores[*scope.onlyBackstore] = readSmallFile(so / "udev_path");
      continue;
    }
    for (const auto& so : entries(hba.path())) {
      // The udev_path file is what marks a directory as a backstore; other directories under the
      // same HBA are skipped.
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
    // A target without tpgt_1 is still recorded, with an empty TpgState, so that tpg() tells an
    // existing target from a missing one.
    if (fs::is_directory(t.path() / "tpgt_1", ec)) readTpg(t.path() / "tpgt_1", scope, tpg);
    st.targets[LowerIQN(t.path().filename().string())] = std::move(tpg);
  }
  return st;
}

// Walks the tree with path holding the names from below the root down to the current node; the
// length of path and its leading names decide what a line means. Lines that are not nodes are
// skipped, so unrelated text yields an empty state and no error.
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
    // Cuts the path back to the parent before the node is added. After backstores, block, vol1 at
    // depth 3, a line vol2 at depth 3 keeps the first two names and replaces the last. The min
    // keeps an unexpected jump in depth from padding the path with empty names.
    path.resize(std::min(path.size(), depth > 0 ? depth - 1 : 0));
    path.push_back(name);
    const size_t n = path.size();
    if (n == 3 && path[0] == "backstores" && path[1] == "block") {
      st.backstores[name] = summary.substr(0, summary.find(' '));
    } else if (n >= 2 && path[0] == "iscsi") {
      // Indexing creates the entry already at the target's own line, so a target without tpg1 is
      // recorded as ReadConfigfs does.
      TpgState& tpg = st.targets[LowerIQN(path[1])];
      if (n < 3 || path[2] != "tpg1") continue;
      if (n == 3) {
        // "no-auth" contains "auth", so it has to be ruled out separately.
        tpg.authentication = summary.find("no-auth") == std::string::npos && summary.find("auth") != std::string::npos;
      } else if (n == 5 && path[3] == "luns") {
        auto k = numberAfter(name, "lun");
        if (!k) continue;
        // "block/NAME" is a block backstore; any other kind keeps its
        // prefix and so never matches one of ours.
        std::string bs = summary.substr(0, summary.find(' '));
        // Brings the name into the form exportName gives, so the finders need not know which
        // source was read: "block/vol" becomes "vol", "fileio/vol" stays, and a word without a
        // slash gets "?/" in front.
        if (bs.rfind("block/", 0) == 0) bs = bs.substr(6);
        else if (bs.find('/') == std::string::npos) bs = "?/" + bs;
        tpg.luns[*k] = bs;
      } else if (n == 5 && path[3] == "acls") {
        AclState& acl = tpg.acls[LowerIQN(name)];
        acl.hasAuth = summary.find("auth") != std::string::npos;
      } else if (n == 6 && path[3] == "acls") {
        auto m = numberAfter(name, "mapped_lun");
        std::string k;
        if (!m) continue;
        AclState& acl = tpg.acls[LowerIQN(path[4])];
        // A summary starting with "lun5 " gives 5. Anything else gives -1, the same mark readTpg
        // uses for a link it cannot follow.
        acl.mappedLuns[*m] = RE2::PartialMatch(summary, mapped, &k) ? parseNumber(k).value_or(-1) : -1;
      }
    }
  }
  return st;
}

// Expects one "name:count" line per device and keeps only names that VopaLunOf recognises.
// ParseDmTables fills in only devices found here, so the filter holds for the tables too.
std::map<std::string, DmDevice> ParseDmInfo(const std::string& text) {
  std::map<std::string, DmDevice> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpaceView(line);
    // Splits at the last colon, so a name that itself contains a colon stays whole.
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

// Adds tables to devices that ParseDmInfo has already found, so it must run second. A device may
// have several lines, one per segment; they are collected in order and stored at the end.
void ParseDmTables(const utils::Secret& text, std::map<std::string, DmDevice>& devices) {
  std::map<std::string, std::vector<DmSegment>> segments;
  std::map<std::string, utils::Secret> tables;
  std::string_view rest = text.view();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view l = TrimSpaceView(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t colon = l.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string name(l.substr(0, colon));
    auto dev = devices.find(name);
    // A device that appeared between the two dmsetup runs has no open count and is ignored.
    if (dev == devices.end()) continue;
    const std::string_view line = l.substr(colon + 2);
    utils::Secret& t = tables[name];
    t += line;
    t += "\n";
    // Split on single spaces without copying the key into a plain string.
    std::vector<std::string_view> f;
    for (size_t p = 0; p <= line.size();) {
      // Empty pieces between repeated spaces are dropped, so the field numbers used below do not
      // shift. The pieces are views into the wiped buffer.
      size_t q = line.find(' ', p);
      if (q == std::string_view::npos) q = line.size();
      if (q > p) f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    DmSegment seg;
    auto start = f.size() > 0 ? parseNumber(f[0]) : std::nullopt;
    auto length = f.size() > 1 ? parseNumber(f[1]) : std::nullopt;
    // A number that cannot be read becomes -1, which DeviceMismatch cannot take for the required
    // start of 0.
    seg.start = start.value_or(-1);
    seg.length = length.value_or(-1);
    if (f.size() > 2) seg.type = std::string(f[2]);
    // In "0 2048 crypt CIPHER KEY 0 DEVICE 0" the cipher is field 3, the key field 4 and the
    // device field 6. A crypt line with fewer than eight fields keeps only its start, length and
    // type.
    if (seg.type == "crypt" && f.size() >= 8) {
      seg.cipher = std::string(f[3]);
      seg.key = utils::Secret(f[4]);
      seg.device = std::string(f[6]);
    }
    segments[name].push_back(std::move(seg));
  }
  // Devices without a table line keep segments unset, which DeviceMismatch reads as nothing to
  // compare.
  for (auto& [name, segs] : segments) {
    devices[name].segments = std::move(segs);
    devices[name].table = std::move(tables[name]);
  }
}

// The key is written in hexadecimal, where upper and lower case mean the same bytes; a plain
// comparison would report a mismatch for a mere difference in spelling.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns the first difference found, as text for a message, or nothing if the device fits.
// Nothing also comes back when no table was read, so a caller that needs a real comparison must
// check segments itself.
std::optional<std::string> DeviceMismatch(const DmDevice& dev, const EncryptedVolume& v, const DiskIdentity& disk) {
  if (!dev.segments) return std::nullopt;
  if (dev.segments->size() != 1) return fmt::format("表有 {} 段", dev.segments->size());
  const DmSegment& s = dev.segments->front();
  if (s.type != "crypt" || s.start != 0) return fmt::format("不是 crypt 设备 ({})", s.type);
  if (s.cipher != v.Algorithm) return fmt::format("算法为 {}，不是 {}", s.cipher, v.Algorithm);
  // The message says only that the keys differ; neither key goes into the text.
  if (!SameKey(s.key.view(), v.Key.view())) return std::string("密钥与数据库不符");
  // The table may name the disk by its number or by its path, so either one is accepted.
  if (s.device != disk.number && s.device != v.Device)
    return fmt::format("底层设备为 {}，不是 {} ({})", s.device, v.Device, disk.number.empty() ? "?" : disk.number);
  // The length is compared only when the disk's size is known.
  if (disk.sectors && s.length != *disk.sectors)
    return fmt::format("长度为 {} 扇区，不是 {}", s.length, *disk.sectors);
  return std::nullopt;
}

// An empty path, or one that is not a directory, makes ReadTargetState use the shell's listing.
void SetConfigfsRootForTest(const std::string& path) { configfsRoot() = path; }

// Takes targets and backstores from configfs when its directory exists and from the shell's
// listing otherwise, then adds the devices. A failure in any of these fails the whole read, so a
// caller never gets a partly filled state as a success.
Result<TargetState> ReadTargetState(const StateScope& scope) {
  TargetState st;
  std::error_code ec;
  if (!configfsRoot().empty() && fs::is_directory(configfsRoot(), ec)) {
    // Once configfs is chosen, its failure is returned; there is no second attempt through the
    // shell.
    auto cfs = ReadConfigfs(configfsRoot(), scope);
    if (!cfs) return Fail(cfs.error());
    st = std::move(*cfs);
  } else {
    auto res = listTargetCLI();
    if (!res.ok()) return Fail(detail::scriptError("读取 targetcli 配置失败", res));
    // The scope does not narrow the listing: here the state may hold more targets, ACLs and LUNs
    // than were asked for. The parser does not fill in userid or password, so they stay unset on
    // this path.
    st = ParseTargetcliListing(res.output);
  }
  if (!scope.devices) return st;
  auto dm = devmapper::Info();
  if (!dm.ok()) return Fail(detail::scriptError("读取 dmsetup 设备失败", dm));
  st.devices = ParseDmInfo(dm.output);
  // Without a device of ours there is nothing to attach a table to, so the run that would output
  // the keys is skipped.
  if (!scope.tables || st.devices.empty()) return st;
  // The tables carry the keys: the output is taken into wiped memory at
  // once and never shown, not even when the run fails.
  auto tables = devmapper::Tables();
  utils::Secret text(std::move(tables.output));
  if (!tables.ok()) return FailText(fmt::format("读取 dmsetup 设备表失败: {}", tables.errorText()));
  ParseDmTables(text, st.devices);
  return st;
}

}  // namespace vopa::vdisk
