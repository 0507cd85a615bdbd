// The whole desired state at once: one read of the rows and the target, one
// plan, then the devices (four at a time, while the first target run goes),
// one target run per dependency level, and the rows in one transaction.
// Everything made is journalled and taken back, newest first, on any
// failure, then read back (CommandUndo), as each single command does.
#include "vdisk/apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/parallel.h"
#include "vdisk/algorithm.h"
#include "vdisk/devmapper.h"
#include "vdisk/internal.h"
#include "vdisk/keyfile.h"

namespace vopa::vdisk {
namespace {

using A = ApplyChange::Action;
using detail::TargetStep;
using detail::undoLine;
using verror::ErrCommandExec;
using verror::ErrParam;
using verror::Kind;

// As the rebuild: enough to overlap program starts and cipher set-up.
constexpr size_t kDeviceWorkers = 4;

// A null `out` makes the run silent. Each line is flushed at once, so it shows before the slow
// step it announces.
template <class... Args>
void line(std::FILE* out, fmt::format_string<Args...> f, Args&&... a) {
  if (out == nullptr) return;
  fmt::print(out, f, std::forward<Args>(a)...);
  std::fflush(out);
}

// Strips spaces at the front and spaces and newlines at the end, so a preview line such as "  + x
// \n" becomes "+ x" and fits inside a message.
std::string trimmed(std::string s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(" \n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string aclName(const std::string& target, const std::string& iqn) {
  return fmt::format("ACL {} on target {}", LowerIQN(iqn), target);
}

// A volume's LUN exports its own block backstore over its own device.
bool lunExportsVolume(const TargetState& s, const std::string& target, int64_t lun) {
  const std::string dm = DMName(lun);
  const TpgState* tpg = s.tpg(target);
  if (tpg == nullptr) return false;
  auto it = tpg->luns.find(lun);
  auto bs = s.backstores.find(dm);
  return it != tpg->luns.end() && it->second == dm && bs != s.backstores.end() && bs->second == MappedPath(dm);
}

// True only when the mapped number leads to this very LUN; a missing ACL, a missing number or
// another LUN behind it gives false. The create step uses it as its check and the delete step uses
// its negation.
bool mappedTo(const TargetState& s, const std::string& target, const std::string& iqn, int64_t mapped, int64_t lun) {
  const AclState* acl = s.acl(target, iqn);
  if (acl == nullptr) return false;
  auto it = acl->mappedLuns.find(mapped);
  return it != acl->mappedLuns.end() && it->second == lun;
}

// The CHAP credentials of the ACL as the state shows them; a listing shows
// only that there are some.
bool chapSet(const TargetState& s, const std::string& target, const std::string& iqn, const std::string& user,
             const utils::Secret& password) {
  const AclState* acl = s.acl(target, iqn);
  if (acl == nullptr) return false;
  return s.fromConfigfs ? acl->userid == user && acl->password == password : acl->hasAuth;
}

}  // namespace

int ApplyPlan::count(A a) const {
  int n = 0;
  for (const auto& c : changes) n += c.action == a ? 1 : 0;
  return n;
}

// The first in plan order: appliance drift comes before volumes, then hosts, then mappings. Apply
// reports just this one.
const ApplyChange* ApplyPlan::firstConflict() const {
  for (const auto& c : changes)
    if (c.action == A::Conflict) return &c;
  return nullptr;
}

DesiredState StateOfRows(const std::vector<EncryptedVolume>& volumes, const std::vector<Host>& hosts,
                         const std::vector<HostVolumeMapping>& mappings) {
  // Passwords are left out of the result. A row without a stored algorithm name gets one worked
  // out from its cipher, and where several names share that cipher it gets the display text
  // instead.
  DesiredState s;
  for (const auto& v : volumes)
    s.volumes.push_back({v.VolumeName, v.Device, v.AlgorithmName.empty() ? AlgorithmName(v.Algorithm) : v.AlgorithmName});
  for (const auto& h : hosts)
    // A user name without a password is a host without CHAP (as `host get`
    // shows it); it lives on the CHAP target all the same, so the name stays.
    s.hosts.push_back({h.Hostname, h.IQN, h.ChapUsername});
  for (const auto& m : mappings) s.mappings.push_back({m.VolumeName, m.Hostname});
  return s;
}

// Builds the plan without changing the appliance. What clashes with the appliance becomes a
// Conflict entry, so one plan can show several of them; a file that contradicts itself, an
// algorithm without a key source or a failed read ends the call with an error instead.
Result<ApplyPlan> Manager::PlanApply(const DesiredState& want,
                                          const std::map<std::string, utils::Secret>& passwords,
                                          const ApplyOptions& options) {
  // The file holds together before anything is read.
  std::set<std::string> fileVolumes, fileHosts, fileMappings;
  for (const auto& v : want.volumes) fileVolumes.insert(v.name);
  for (const auto& h : want.hosts) fileHosts.insert(h.name);
  // Keyed by volume alone, as the mapping rows are below: a file that gives a mapped volume to
  // another host is then a conflict, not an unlisted mapping.
  for (const auto& m : want.mappings) fileMappings.insert(m.volume);
  // A row in the database does not make up for a volume or host the file leaves out. Pruning
  // depends on this: otherwise a run could remove a volume that a listed mapping still needs.
  for (const auto& m : want.mappings) {
    if (!fileVolumes.count(m.volume))
      return Fail(ErrParam.WrapMsg(fmt::format("映射 {} -> {} 的加密卷不在文件中", m.volume, m.host)).As(Kind::Invalid));
    if (!fileHosts.count(m.host))
      return Fail(ErrParam.WrapMsg(fmt::format("映射 {} -> {} 的主机不在文件中", m.volume, m.host)).As(Kind::Invalid));
  }
  // A password for an unlisted host is refused, while one for a host that already has a row is
  // accepted and not used.
  for (const auto& [host, pw] : passwords)
    if (!fileHosts.count(host))
      return Fail(ErrParam.WrapMsg(fmt::format("密钥文件中的主机 {} 不在文件中", host)).As(Kind::Invalid));

  ApplyPlan p;
  auto rows = ReadRebuildRows(*this, Keys::Read);
  if (!rows) return Fail(rows.error());
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto state = detail::readState(StateScope::WithTables());
  if (!state) return Fail(state.error());
  // Apply works from these same snapshots, so what it deletes and how it undoes that follow from
  // what the plan saw. R and S refer into `p`, and the maps below point into its rows, so neither
  // member may be changed from here on.
  p.rows = std::move(*rows);
  p.state = std::move(*state);
  const RebuildRows& R = p.rows;
  const TargetState& S = p.state;

  // The apply builds on an appliance that holds what its rows say: what a
  // rebuild would change first is named, and the apply refuses.
  {
    // Only ENOENT counts as missing; a device that cannot be examined for another reason is not
    // reported as gone.
    std::set<std::string> missing;
    for (const auto& v : R.volumes) {
      struct stat sb {};
      if (::stat(v.Device.c_str(), &sb) != 0 && errno == ENOENT) missing.insert(v.Device);
    }
    const RebuildPreview drift = PreviewRebuild(S, R, missing, KeptKeysDir(DBPath()));
    for (const auto& c : drift.changes) {
      if (c.action == PreviewChange::Skip) continue;
      ApplyChange a{.action = A::Conflict, .kind = "appliance"};
      // The first of item, name and IQN that is not empty labels the conflict.
      a.name = !c.item.empty() ? c.item : !c.name.empty() ? c.name : c.iqn;
      a.detail = fmt::format("目标配置与数据库不一致 ({})，请先运行 vopa rebuild", trimmed(c.line));
      p.changes.push_back(std::move(a));
    }
  }

  std::map<std::string, const EncryptedVolume*> rowVolume;
  for (const auto& v : R.volumes) rowVolume[v.VolumeName] = &v;
  std::map<std::string, const Host*> rowHost;
  for (const auto& h : R.hosts) rowHost[h.Hostname] = &h;
  std::map<std::string, const HostVolumeMapping*> rowMapping;
  for (const auto& m : R.mappings) rowMapping[m.VolumeName] = &m;

  // ---- volumes ----
  std::map<std::string, int64_t> lunOf;  // every volume of the file: its LUN
  // Starts with the LUNs the target state shows and grows with each number given out below,
  // because a planned volume has neither a device nor a target object yet that would mark its
  // number as used.
  std::set<int64_t> taken = LunsInUse(S);
  std::map<std::string, std::string> newDisk;  // a new volume's disk by number -> its name
  for (const auto& w : want.volumes) {
    ApplyChange c{.kind = "volume", .name = w.name};
    const std::string algorithm = w.algorithm.empty() ? (*cfg)->Algorithm.EncryptionAlgorithm : w.algorithm;
    // An unknown name becomes the legacy cipher here, whose entry has no key source, so a new
    // volume with a mistyped algorithm is refused further down.
    const std::string cipher = CipherFor(algorithm);
    c.device = w.device;
    c.algorithm = algorithm;
    // The common case, the very row on the very path, needs no look-up.
    if (auto it = rowVolume.find(w.name);
        it != rowVolume.end() && it->second->Device == w.device && SameAlgorithm(*it->second, algorithm, cipher)) {
      c.action = A::Keep;
      c.lun = it->second->LUN;
      lunOf[w.name] = c.lun;
      p.changes.push_back(std::move(c));
      continue;
    }
    // Four outcomes: Exists means the same volume is there and is kept, Conflict becomes a plan
    // entry, another error ends the planning, and success means the volume is new.
    auto exists = checkVolExist(w.name, w.device, algorithm, cipher);
    if (!exists && exists.error().is(Kind::Exists)) {
      c.action = A::Keep;
      // Needs Exists to mean a row of this very name: at() throws when the name is not among the
      // rows read.
      c.lun = rowVolume.at(w.name)->LUN;
      lunOf[w.name] = c.lun;
      p.changes.push_back(std::move(c));
      continue;
    }
    if (!exists && !exists.error().is(Kind::Conflict)) return Fail(exists.error());
    if (!exists) {
      c.action = A::Conflict;
      c.detail = exists.error().WrapMessage();
      p.changes.push_back(std::move(c));
      continue;
    }
    // Reached only by volumes that have to be created. An existing volume with aes256 or sm4 was
    // kept above, as it needs no new key.
    const Algorithm* alg = AlgorithmOfCipher(cipher);
    if (alg == nullptr || alg->keys == KeySource::None)
      return Fail(ErrParam.WrapMsg(fmt::format("加密卷 {}: 不支持的算法 {}", w.name, algorithm)).As(Kind::Invalid));
    struct stat sb {};
    if (::stat(w.device.c_str(), &sb) != 0) {
      c.action = A::Conflict;
      // Apply returns this kind with the error for the conflict, so a missing device stays
      // distinguishable from a clash.
      c.why = Kind::NotFound;
      c.detail = fmt::format("设备 {} 不存在", w.device);
      p.changes.push_back(std::move(c));
      continue;
    }
    // Two new volumes on one disk under two spellings.
    if (const DiskIdentity d = IdentifyDisk(w.device); !d.number.empty()) {
      // emplace leaves the first entry alone when the number is known, so the message can name the
      // volume that claimed the disk first. A disk without a number skips this comparison.
      auto [it, fresh] = newDisk.emplace(d.number, w.name);
      if (!fresh) {
        c.action = A::Conflict;
        c.detail = fmt::format("设备 {} 与加密卷 {} 的设备相同", w.device, it->second);
        p.changes.push_back(std::move(c));
        continue;
      }
    }
    auto lun = generateLUNID(taken);
    if (!lun) {
      if (!lun.error().is(Kind::Conflict)) return Fail(lun.error());
      c.action = A::Conflict;
      c.detail = lun.error().WrapMessage();
      p.changes.push_back(std::move(c));
      continue;
    }
    taken.insert(*lun);
    // Size and Key stay unset here; Apply fills them in while it makes the device, so planning
    // alone generates no key.
    EncryptedVolume v;
    v.VolumeName = w.name;
    v.Device = w.device;
    v.Algorithm = cipher;
    v.AlgorithmName = algorithm;
    v.LUN = *lun;
    c.action = A::Create;
    c.lun = *lun;
    c.detail = fmt::format("LUN {}, 设备 {}, 算法 {}", *lun, w.device, algorithm);
    // Only kept and created volumes get an entry. A refused volume has none, which is how the
    // mapping loop knows to pass over it.
    lunOf[w.name] = *lun;
    p.newVolumes.push_back(std::move(v));
    p.changes.push_back(std::move(c));
  }

  // ---- hosts ----
  struct HostAt {
    // For a kept host this is the IQN as its row spells it, not as the file does.
    std::string target, iqn;
    // True for a host this plan creates: its ACL is not looked up in the state when a mapped LUN
    // is picked.
    bool fresh = false;
  };
  std::map<std::string, HostAt> hostAt;  // every host of the file that is not a conflict
  std::map<std::string, const Host*> rowByIqn;
  // Lower-cased on both sides, so two spellings of an IQN that differ only in case count as one
  // initiator.
  for (const auto& h : R.hosts) rowByIqn[LowerIQN(h.IQN)] = &h;
  for (const auto& w : want.hosts) {
    ApplyChange c{.kind = "host", .name = w.name, .iqn = w.iqn, .chapUser = w.chapUser};
    // The CHAP user helps decide which target the host lives on, so a changed user would mean
    // another target; that is why it is a conflict below and not an update.
    const std::string target = HostTarget(**cfg, w.chapUser);
    auto iqnRow = rowByIqn.find(LowerIQN(w.iqn));
    const Host* byIqn = iqnRow == rowByIqn.end() ? nullptr : iqnRow->second;
    if (auto it = rowHost.find(w.name); it != rowHost.end()) {
      const Host& h = *it->second;
      if (LowerIQN(h.IQN) != LowerIQN(w.iqn)) {
        c.action = A::Conflict;
        c.detail = fmt::format("主机 {} 已存在，其 IQN 为 {}", w.name, h.IQN);
      } else if (h.ChapUsername != w.chapUser) {
        // The same host only with the same CHAP user (none on both sides
        // included): the password is not compared, so a file never needs it
        // for a host that is there.
        c.action = A::Conflict;
        c.detail = fmt::format("IQN {} 已被主机 {} 使用，CHAP认证设置不同", w.iqn, w.name);
      } else {
        c.action = A::Keep;
        hostAt[w.name] = {target, h.IQN, false};
      }
      p.changes.push_back(std::move(c));
      continue;
    }
    // The name is new but its IQN belongs to another host's row.
    if (byIqn != nullptr) {
      c.action = A::Conflict;
      c.detail = fmt::format("IQN {} 已被主机 {} 使用", w.iqn, byIqn->Hostname);
      p.changes.push_back(std::move(c));
      continue;
    }
    if (const Finding f = FindAcl(S, target, w.iqn); f.kind == Finding::Foreign) {
      c.action = A::Conflict;
      c.detail = fmt::format("创建iSCSI ACL失败: {}", f.detail);
      p.changes.push_back(std::move(c));
      continue;
    }
    Host h{w.name, w.iqn, w.chapUser, {}};
    if (!w.chapUser.empty()) {
      // A missing password is only noted, so the plan can still be shown without the secrets;
      // Apply refuses to start while the list is not empty.
      if (auto pw = passwords.find(w.name); pw != passwords.end())
        h.ChapPassword = pw->second;
      else
        p.passwordsMissing.push_back(w.name);
    }
    c.action = A::Create;
    c.detail = w.chapUser.empty() ? fmt::format("IQN {}", w.iqn) : fmt::format("IQN {}, CHAP {}", w.iqn, w.chapUser);
    hostAt[w.name] = {target, w.iqn, true};
    p.newHosts.push_back(std::move(h));
    p.changes.push_back(std::move(c));
  }

  // ---- mappings ----
  // Mapped LUNs each host holds: its rows', then those given out here.
  std::map<std::string, std::set<int64_t>> hostLuns;
  // Mappings that pruning will remove count as well, so a new mapping does not take a number that
  // is being freed in the same run.
  for (const auto& m : R.mappings)
    if (auto v = rowVolume.find(m.VolumeName); v != rowVolume.end())
      hostLuns[m.Hostname].insert(m.mappedLun(v->second->LUN));
  for (const auto& w : want.mappings) {
    ApplyChange c{.kind = "mapping", .name = w.volume, .host = w.host};
    if (auto it = rowMapping.find(w.volume); it != rowMapping.end()) {
      if (it->second->Hostname == w.host) {
        c.action = A::Keep;
        // A refused volume has no entry in lunOf, and 0 stands in. The plan then holds a conflict,
        // so Apply never acts on it.
        c.lun = it->second->mappedLun(lunOf.count(w.volume) ? lunOf[w.volume] : 0);
      } else {
        c.action = A::Conflict;
        c.detail = fmt::format("加密卷 {} 已被主机 {} 映射", w.volume, it->second->Hostname);
      }
      p.changes.push_back(std::move(c));
      continue;
    }
    auto lun = lunOf.find(w.volume);
    auto at = hostAt.find(w.host);
    if (lun == lunOf.end() || at == hostAt.end()) continue;  // its volume or host is refused already
    const AclState* acl = at->second.fresh ? nullptr : S.acl(at->second.target, at->second.iqn);
    // Both sources matter: the ACL in the running target and the numbers this host's rows and this
    // plan hold. A host without mappings gets an empty set from operator[]. No result means no
    // number is left.
    const auto mapped = PickMappedLun(acl, lun->second, hostLuns[w.host]);
    if (!mapped) {
      c.action = A::Conflict;
      c.detail = fmt::format("ACL {} 的 mapped_lun 0 至 {} 均已占用", LowerIQN(at->second.iqn), kMaxMappedLun);
      p.changes.push_back(std::move(c));
      continue;
    }
    // Recorded at once, so the next new mapping of the same host gets a different number.
    hostLuns[w.host].insert(*mapped);
    c.action = A::Create;
    c.lun = *mapped;
    c.detail = fmt::format("LUN {}, mapped_lun {}", lun->second, *mapped);
    p.newMappings.push_back({w.volume, w.host, *mapped});
    p.changes.push_back(std::move(c));
  }

  // ---- what the appliance holds and the file does not name ----
  const bool pruneMappings = options.prune || options.pruneVolumes;
  // Pruning volumes implies pruning mappings and hosts, so no mapping row outlives its volume.
  // Without pruning these entries are Unlisted: shown, but not acted on.
  for (const auto& m : R.mappings) {
    if (fileMappings.count(m.VolumeName)) continue;
    ApplyChange c{.kind = "mapping", .name = m.VolumeName, .host = m.Hostname};
    c.action = pruneMappings ? A::Remove : A::Unlisted;
    if (pruneMappings) p.goneMappings.push_back(m);
    p.changes.push_back(std::move(c));
  }
  // A host going away leaves no mapping behind: a mapping in the file needs its host in the file,
  // so each row mapping of an unlisted host is either pruned above or a conflict that stops Apply.
  for (const auto& h : R.hosts) {
    if (fileHosts.count(h.Hostname)) continue;
    ApplyChange c{.kind = "host", .name = h.Hostname, .iqn = h.IQN, .chapUser = h.ChapUsername};
    c.action = pruneMappings ? A::Remove : A::Unlisted;
    if (pruneMappings) p.goneHosts.push_back(h);
    p.changes.push_back(std::move(c));
  }
  for (const auto& v : R.volumes) {
    if (fileVolumes.count(v.VolumeName)) continue;
    ApplyChange c{.kind = "volume", .name = v.VolumeName, .device = v.Device, .lun = v.LUN};
    c.action = options.pruneVolumes ? A::Remove : A::Unlisted;
    if (options.pruneVolumes) p.goneVolumes.push_back(v);
    p.changes.push_back(std::move(c));
  }
  return p;
}

// Refuses a plan with a conflict or a missing password before it touches anything. The plan is not
// const because the run writes results into it: size and key of new volumes, and the kept table's
// path for removed ones.
Status Manager::Apply(ApplyPlan& p, std::FILE* out) {
  if (const ApplyChange* c = p.firstConflict())
    return Fail(ErrParam.WrapMsg(fmt::format("{} {}: {}", c->kind, c->name, c->detail)).As(c->why));
  if (!p.passwordsMissing.empty())
    return Fail(ErrParam.WrapMsg(fmt::format("主机 {} 的 CHAP 密码不在密钥文件中", p.passwordsMissing.front()))
                    .As(Kind::Invalid));
  auto config = this->config();
  if (!config) return Fail(config.error());
  const vconfig::Config& cfg = **config;
  const TargetState& S = p.state;
  // One shell serves all the target runs, so once the batch applier proves unavailable the later
  // runs go straight to targetcli.
  detail::TargetShell shell(cfg.ISCSI.BatchApplier);
  detail::CommandUndo undo(StateScope::Everything());

  // Old and new rows together, since a new mapping may join a kept volume to a new host or the
  // other way round. The pointers stay valid because the workers below change elements but do not
  // resize the vectors.
  std::map<std::string, const EncryptedVolume*> volumeByName;
  for (const auto& v : p.rows.volumes) volumeByName[v.VolumeName] = &v;
  for (const auto& v : p.newVolumes) volumeByName[v.VolumeName] = &v;
  std::map<std::string, const Host*> hostByName;
  for (const auto& h : p.rows.hosts) hostByName[h.Hostname] = &h;
  for (const auto& h : p.newHosts) hostByName[h.Hostname] = &h;

  // The work sits in a lambda so that each early return passes through undo.finish with whatever
  // was journalled up to then.
  return undo.finish([&]() -> Status {
    // ---- devices of the new volumes, while the first target run goes ----
    const size_t n = p.newVolumes.size();
    std::vector<Status> made(n);
    // char and not bool: vector<bool> packs neighbours into one word, and workers writing
    // different volumes' flags at the same time would race. With one slot per worker index,
    // neither vector needs a lock.
    std::vector<char> tried(n, 0);  // dmsetup create ran: whatever holds the name now is ours
    auto makeDevices = [&] {
      utils::ForEachConcurrently(n, kDeviceWorkers, [&](size_t i) {
        EncryptedVolume& v = p.newVolumes[i];
        made[i] = [&]() -> Status {
          auto sectors = getDeviceSize(v.Device);
          if (!sectors) return Fail(ErrCommandExec.Wrap(sectors.error()));
          // Sectors are 512 bytes, so 2^21 of them make 1 GiB: 209715200 sectors give 100. The
          // division rounds down, and a smaller disk gives 0.
          v.Size = *sectors / (int64_t{1} << 21);
          auto key = GenerateKey(v.Algorithm, cfg.Algorithm);
          // Invalid is passed on as it is, so a bad setting is not reported as a failed tool; the
          // other kinds become Tool.
          if (!key) return Fail(ErrCommandExec.Wrap(key.error()).As(key.error().is(Kind::Invalid) ? Kind::Invalid : Kind::Tool));
          v.Key = std::move(*key);
          const utils::Secrets secrets{v.Key};
          const std::string dm = DMName(v.LUN);
          // The table holds the key: standard input, never argv.
          auto res = devmapper::Create(dm, TableLine(*sectors, v.Algorithm, v.Key, v.Device) + "\n", secrets);
          // A run cut off by its time limit may have made the device already, so it counts. A
          // plain failure does not: the name may belong to a device that was there before, and
          // undo must not remove that one.
          tried[i] = res.ok() || res.timedOut;
          if (!res.ok()) return Fail(detail::scriptError("创建加密卷失败", res, secrets));
          return {};
        }();
        // Several volumes are made at once, so the error has to say which one failed.
        if (!made[i]) made[i] = Fail(detail::withNote(made[i].error(), fmt::format("加密卷 {}", v.VolumeName)));
      });
    };
    if (n > 0) line(out, "正在创建 {} 个 dmsetup 设备...\n", n);
    // Declared after the vectors the workers write to: should an exception leave this scope, the
    // thread is joined by its destructor before they are destroyed.
    std::jthread devices;
    try {
      // When no thread can be started the devices are made right here; that is slower but gives
      // the same result.
      devices = std::jthread(makeDevices);
    } catch (const std::system_error&) {
      makeDevices();
    }
    // Undo entries are pushed here, after the join and on this thread, so the workers do not touch
    // the journal. It must run before any return that follows the start of the thread, or the
    // devices made would be missing from the journal.
    auto joinDevices = [&] {
      if (devices.joinable()) devices.join();
      for (size_t i = 0; i < n; ++i) {
        if (!tried[i]) continue;
        const std::string dm = DMName(p.newVolumes[i].LUN);
        undo.push(
            [dm]() -> Status {
              auto res = devmapper::Remove(dm);
              if (!res.ok()) return Fail(detail::scriptError("删除加密卷失败", res));
              return {};
            },
            {fmt::format("dmsetup device {}", dm), [dm](const TargetState& st) { return st.hasDevice(dm); }});
      }
      // Looked at only after every device is journalled. The error returned is the first in plan
      // order, not the first in time.
      for (const auto& st : made)
        if (!st) return st;
      return Status{};
    };

    // ---- first run: what goes (mapped LUNs, TPG LUNs, ACLs, backstores),
    // then the new hosts' ACLs and CHAP ----
    std::vector<TargetStep> first;
    // Each step carries its script line, a check that tells from a state whether it took effect,
    // its undo and a label. Steps are added in dependency order: a mapped LUN goes before its TPG
    // LUN, and ACLs and backstores only after both.
    for (const auto& m : p.goneMappings) {
      const Host* h = hostByName.at(m.Hostname);
      const int64_t lun = volumeByName.at(m.VolumeName)->LUN;
      const int64_t mapped = m.mappedLun(lun);
      // Copied into locals because the closures capture by value and run long after this iteration
      // is over.
      const std::string target = HostTarget(cfg, h->ChapUsername), iqn = h->IQN;
      // Only an object that matches the row is deleted. One that is absent or leads elsewhere gets
      // no step, and so no undo that would create something that was not there.
      if (FindMappedLun(S, target, iqn, mapped, lun).kind == Finding::Ours)
        first.push_back({{scripts::deleteMappedLun(target, iqn, mapped), "删除LUN映射失败"},
                         [=](const TargetState& st) { return !mappedTo(st, target, iqn, mapped, lun); },
                         [=] { return undoLine(scripts::createMappedLun(target, iqn, mapped, lun), "创建LUN映射失败"); },
                         fmt::format("mapped_lun {} of {}", mapped, aclName(target, iqn)),
                         true});
      if (FindTpgLun(S, target, lun).kind == Finding::Ours)
        first.push_back({{scripts::deleteTpgLun(target, lun), "删除 LUN 失败"},
                         [=](const TargetState& st) { return FindTpgLun(st, target, lun).kind != Finding::Ours; },
                         [=] { return undoLine(scripts::createTpgLun(target, DMName(lun), lun), "创建 LUN 失败"); },
                         fmt::format("TPG LUN {} on target {}", lun, target),
                         true});
    }
    // Undo runs newest first, so a deleted ACL is back before the mapped LUNs that were removed
    // from it ahead of it.
    for (const auto& h : p.goneHosts) {
      const std::string target = HostTarget(cfg, h.ChapUsername), iqn = h.IQN;
      if (S.acl(target, iqn) == nullptr) continue;
      const std::string user = h.ChapUsername;
      const utils::Secret password = h.ChapPassword;
      first.push_back({{scripts::deleteAcl(target, iqn), "删除iSCSI ACL失败"},
                       [=](const TargetState& st) { return st.acl(target, iqn) == nullptr; },
                       [=]() -> Status {
                         if (auto st = undoLine(scripts::createAcl(target, iqn), "创建iSCSI ACL失败"); !st) return st;
                         // Deleting the ACL took its CHAP settings along, so undo sets them again,
                         // but only when the row has both a user and a password.
                         if (user.empty() || password.empty()) return {};
                         return undoLine(scripts::setChap(target, iqn, user, password), "设置CHAP认证失败", {password});
                       },
                       aclName(target, iqn),
                       true});
    }
    for (const auto& v : p.goneVolumes) {
      const std::string dm = DMName(v.LUN);
      // With no backstore present there is nothing to delete, and undo must not create one.
      if (!S.hasBackstore(dm)) continue;
      first.push_back({{scripts::deleteBackstore(dm), "删除 backstore 失败"},
                       [=](const TargetState& st) { return !st.hasBackstore(dm); },
                       [=] { return undoLine(scripts::createBackstore(dm), "创建 backstore 失败"); },
                       fmt::format("backstore {}", dm),
                       true});
    }
    for (const auto& h : p.newHosts) {
      const std::string target = HostTarget(cfg, h.ChapUsername), iqn = h.IQN;
      first.push_back({{scripts::createAcl(target, iqn), "创建iSCSI ACL失败"},
                       [=](const TargetState& st) { return st.acl(target, iqn) != nullptr; },
                       [=] { return undoLine(scripts::deleteAcl(target, iqn), "删除iSCSI ACL失败"); },
                       aclName(target, iqn)});
      if (!h.ChapUsername.empty())
        // Taken away with its ACL.
        first.push_back({{scripts::setChap(target, iqn, h.ChapUsername, h.ChapPassword), "设置CHAP认证失败", {h.ChapPassword}},
                         [=, user = h.ChapUsername, password = h.ChapPassword](const TargetState& st) {
                           return chapSet(st, target, iqn, user, password);
                         },
                         {},
                         {}});
    }
    if (!first.empty()) line(out, "正在应用主机与删除项 ({} 行)...\n", first.size());
    // The result is held back, not returned: the device workers may still be running, and their
    // devices must be joined and journalled first. When both sides fail, the device error is the
    // one reported.
    const Status firstDone = detail::applySteps(shell, first, undo);
    if (auto st = joinDevices(); !st) return st;
    if (!firstDone) return firstDone;
    if (auto st = detail::checkInterrupted(); !st) return st;

    // ---- devices of removed volumes: their tables kept first ----
    for (auto& c : p.changes) {
      // Walks the changes and not goneVolumes, because the path of the kept table is stored in the
      // change.
      if (c.kind != "volume" || c.action != A::Remove) continue;
      const std::string dm = DMName(c.lun);
      auto dev = S.devices.find(dm);
      if (dev == S.devices.end()) continue;
      // The table holds the volume's key and is gone from the kernel once the device is removed.
      // If it cannot be kept, the run stops with the device still in place.
      auto kept = KeepTable(DBPath(), dm, dev->second.table);
      if (!kept) return Fail(kept.error());
      c.keyFile = *kept;
      auto res = devmapper::Remove(dm);
      // Its table is put back as it was, whatever this run's outcome.
      const utils::Secret table = dev->second.table;
      undo.push(
          [dm, table]() -> Status {
            auto res = devmapper::Create(dm, table, {table});
            if (!res.ok()) return Fail(detail::scriptError("创建 dmsetup 设备失败", res, {table}));
            return {};
          },
          {fmt::format("dmsetup device {}", dm), [dm](const TargetState& st) { return !st.hasDevice(dm); }, true});
      if (!res.ok()) return Fail(detail::scriptError("删除加密卷失败", res));
      line(out, "dmsetup 设备 {} 的表已保存到 {}\n", dm, *kept);
    }

    // ---- second run: the new volumes' backstores and the new mappings'
    // TPG LUNs (a LUN over a backstore that failed fails itself) ----
    std::vector<TargetStep> second;
    // Backstores come ahead of the LUNs, which refer to them by name. The devices they export were
    // joined above and already exist.
    for (const auto& v : p.newVolumes) {
      const std::string dm = DMName(v.LUN);
      second.push_back({{scripts::createBackstore(dm), "创建 backstore 失败"},
                        [dm](const TargetState& st) {
                          // The path is compared as well as the name, so a backstore of that name
                          // over another device does not pass as done.
                          auto it = st.backstores.find(dm);
                          return it != st.backstores.end() && it->second == MappedPath(dm);
                        },
                        [dm] { return undoLine(scripts::deleteBackstore(dm), "删除 backstore 失败"); },
                        fmt::format("backstore {}", dm)});
    }
    struct Export {
      std::string target, iqn;
      int64_t lun, mapped;
    };
    std::vector<Export> exports;
    for (const auto& m : p.newMappings) {
      const Host* h = hostByName.at(m.Hostname);
      const int64_t lun = volumeByName.at(m.VolumeName)->LUN;
      // PlanApply gives each new mapping a number; dereferencing one without a number would be
      // undefined behaviour.
      exports.push_back({HostTarget(cfg, h->ChapUsername), h->IQN, lun, *m.MappedLUN});
    }
    // This also covers new mappings of kept volumes, whose backstores have no step in this run.
    for (const auto& e : exports) {
      const std::string target = e.target;
      const int64_t lun = e.lun;
      second.push_back({{scripts::createTpgLun(target, DMName(lun), lun), "创建 LUN 失败"},
                        [=](const TargetState& st) { return FindTpgLun(st, target, lun).kind == Finding::Ours; },
                        [=] { return undoLine(scripts::deleteTpgLun(target, lun), "删除 LUN 失败"); },
                        fmt::format("TPG LUN {} on target {}", lun, target)});
    }
    if (!second.empty()) line(out, "正在创建 backstore 与 LUN ({} 行)...\n", second.size());
    if (auto st = detail::applySteps(shell, second, undo); !st) return st;
    if (auto st = detail::checkInterrupted(); !st) return st;

    // ---- third run: mapped LUNs, each only once a fresh read shows its
    // TPG LUN exporting the volume and its ACL there ----
    if (!exports.empty()) {
      // Devices are left out of this read because the two checks below look only at target
      // objects. The plan's snapshot cannot serve, as it predates both runs.
      StateScope scope;
      scope.devices = false;
      auto now = detail::readState(scope);
      if (!now) return Fail(now.error());
      std::vector<TargetStep> third;
      for (const auto& e : exports) {
        // Without this check a number that leads to another volume would show the host the wrong
        // disk. One failed check stops the whole third run, since the steps are applied only after
        // the loop.
        if (!lunExportsVolume(*now, e.target, e.lun))
          return Fail(ErrCommandExec
                          .WrapMsg(fmt::format("LUN {} 未导出 block/{}，未创建 mapped_lun", e.lun, DMName(e.lun)))
                          .As(Kind::Conflict));
        if (now->acl(e.target, e.iqn) == nullptr)
          return Fail(ErrCommandExec.WrapMsg(fmt::format("ACL {} 不存在，未创建 mapped_lun", LowerIQN(e.iqn)))
                          .As(Kind::Conflict));
        const Export x = e;
        third.push_back({{scripts::createMappedLun(x.target, x.iqn, x.mapped, x.lun), "创建LUN映射失败"},
                         [x](const TargetState& st) { return mappedTo(st, x.target, x.iqn, x.mapped, x.lun); },
                         [x] { return undoLine(scripts::deleteMappedLun(x.target, x.iqn, x.mapped), "删除LUN映射失败"); },
                         fmt::format("mapped_lun {} of {}", x.mapped, aclName(x.target, x.iqn))});
      }
      line(out, "正在创建 mapped_lun ({} 行)...\n", third.size());
      if (auto st = detail::applySteps(shell, third, undo); !st) return st;
    }
    if (auto st = detail::checkInterrupted(); !st) return st;

    // ---- the rows, all in one transaction ----
    line(out, "正在写入数据库...\n");
    // The rows come last: a failure up to here leaves the database as it was, and a failed write
    // returns through undo, which takes the devices and target objects back.
    return writeRows(p);
  }());
}

Status Manager::writeRows(const ApplyPlan& p) {
  // All the rows or none: a failed one takes back the ones before it, and a
  // process killed half-way leaves a journal the next opening rolls back.
  if (auto st = database::Exec(db, "BEGIN IMMEDIATE"); !st) return Fail(detail::dbError("开始事务失败: ", st.error()));
  // IMMEDIATE has taken SQLite's write lock already, so a competing writer shows up at the start
  // and not between two rows. Returns inside this lambda lead to the rollback below.
  Status st = [&]() -> Status {
    // Mappings are deleted before the hosts and volumes they name and inserted after them, so no
    // mapping row names a missing one at any step.
    for (const auto& m : p.goneMappings)
      if (auto s = deleteMapping(m.VolumeName); !s) return s;
    for (const auto& h : p.goneHosts)
      if (auto s = deleteHost(h.Hostname); !s) return s;
    for (const auto& v : p.goneVolumes)
      if (auto s = deleteVolume(v.VolumeName); !s) return s;
    for (const auto& v : p.newVolumes)
      if (auto s = insertVolume(v); !s) return s;
    for (const auto& h : p.newHosts) {
      // insertHost gets the password as a plain string, so this copy is wiped straight after the
      // call, before a failure can return.
      std::string password(h.ChapPassword.view());
      auto s = insertHost(h.Hostname, h.IQN, h.ChapUsername, password);
      utils::Wipe(password.data(), password.size());
      if (!s) return s;
    }
    for (const auto& m : p.newMappings)
      if (auto s = insertMapping(m.VolumeName, m.Hostname, m.MappedLUN); !s) return s;
    // The last point at which an interruption still takes everything back; after the commit the
    // rows stand.
    if (auto s = detail::checkInterrupted(); !s) return s;
    if (auto s = database::Exec(db, "COMMIT"); !s) return Fail(detail::dbError("提交事务失败: ", s.error()));
    return {};
  }();
  // Also runs after a failed COMMIT, which can leave the transaction open. Its own result is
  // dropped so that the caller sees the first error.
  if (!st) (void)database::Exec(db, "ROLLBACK");
  return st;
}

}  // namespace vopa::vdisk
