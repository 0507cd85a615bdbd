// The rebuild: makes the target and device-mapper hold exactly what the
// database says for vopa's own objects. It reads the state once, compares
// it with the rows (PlanRebuild), and sends everything missing or wrong in
// few target-shell runs (through the batch applier when one is installed):
// two when the plan only adds (targets and ACLs while the devices are made,
// then backstores and LUNs), else one per phase. Each item's outcome is then
// judged from the state read back, and only what is still not right is sent
// again on its own through targetcli, which also yields the item's own
// error. Right objects are never touched, so an intact appliance sees no
// write at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "vconfig/config.h"
#include "vdisk/devmapper.h"
#include "vdisk/internal.h"
#include "vdisk/keyfile.h"
#include "vdisk/plan.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::scriptError;

// Device-mapper devices made at once: enough to overlap the program starts
// and the kernel's cipher set-up, few enough not to swamp a small appliance.
constexpr size_t kDeviceWorkers = 4;

// Every progress line leaves at once, whatever buffering `out` has: an
// operator watching through a pipe sees each step as it happens.
template <class... A>
void line(std::FILE* out, fmt::format_string<A...> f, A&&... a) {
  if (out == nullptr) return;
  fmt::print(out, f, std::forward<A>(a)...);
  std::fflush(out);
}

// One script of an item with the text its failure is reported under.
using Step = detail::ShellLine;

// A part of an item: a check on the state, the steps that make it right,
// and the lines printed once it is.
struct Part {
  std::function<bool(const TargetState&)> right;
  std::function<std::vector<Step>(const TargetState&)> steps;
  std::vector<std::string> lines;
};

class Rebuilder {
 public:
  Rebuilder(Manager& mgr, std::FILE* out, RebuildRows rows, const vconfig::ISCSIConfig& iscsi)
      : mgr_(mgr), out_(out), rows_(std::move(rows)), shell_(iscsi.BatchApplier, iscsi.SavedConfigFile) {}

  Result<RebuildResult> run() {
    if (auto st = reread(); !st) return Fail(st.error());
    // When the plan only adds, no phase changes what a later one plans (a
    // wiped appliance after a power cut): the devices are made while one run
    // makes the targets and the hosts' ACLs, and the backstores and LUNs
    // then go out in a second. Otherwise each phase is planned from the
    // state the one before left.
    if (RebuildPlan first = PlanRebuild(state_, rows_); OnlyAdds(first)) {
      together_ = std::move(first);
      try {
        devicesAhead_ = std::jthread([this] { devices_ = makeDevices(*together_); });
      } catch (const std::system_error&) {
        devices_ = makeDevices(*together_);
      }
    }
    // The plan holds every key and password: it is used where it lies,
    // never copied per phase.
    RebuildPlan phasePlan;
    for (auto phase : {&Rebuilder::targets, &Rebuilder::volumes, &Rebuilder::hosts, &Rebuilder::mappings}) {
      if (!together_) {
        if (auto st = refresh(); !st) return Fail(st.error());
        phasePlan = PlanRebuild(state_, rows_);
      }
      if (auto st = (this->*phase)(together_ ? *together_ : phasePlan); !st) return Fail(st.error());
    }
    return r_;
  }

 private:
  // `devices`: also the device-mapper devices. Target runs leave them as
  // they were, so after one only the target is read again; the devices'
  // own steps (made from the plan, removed after a full read) need no more.
  Status reread(bool devices = true) {
    StateScope scope = StateScope::WithTables();
    scope.devices = scope.tables = devices;
    auto st = ReadTargetState(scope);
    if (!st) return Fail(st.error());
    if (!devices) st->devices = std::move(state_.devices);
    state_ = std::move(*st);
    dirty_ = false;
    return {};
  }
  Status refresh() { return dirty_ ? reread(/*devices=*/false) : Status{}; }

  // One run for the whole phase; what it did is read back afterwards. A
  // configuration applied but saved by nobody stops the rebuild.
  Status batch(const std::vector<Step>& steps) {
    if (steps.empty()) return {};
    auto res = shell_.batch(detail::collectLines(steps));
    dirty_ = true;
    if (!res) return Fail(res.error());
    batchOk_ = res->ok();
    // Cut off by the time limit, the run may have applied every line and
    // saved none: the running configuration is saved now, or the rebuild
    // has not restored what the next boot will find.
    if (res->timedOut)
      if (auto st = shell_.save(); !st) return st;
    return refresh();
  }

  // Sends the steps one by one; the first failure is the item's error.
  Status runEach(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      dirty_ = true;
      if (auto st = shell_.single(s); !st) return st;
    }
    return {};
  }

  // The parts of one item in order: a part the batch made right prints its
  // lines; one that is still wrong is sent again on its own.
  Status settle(const std::vector<Part>& parts) {
    resent_ = false;
    for (const auto& p : parts) {
      if (!p.right(state_)) {
        resent_ = true;
        if (auto st = runEach(p.steps(state_)); !st) return st;
      }
      for (const auto& l : p.lines) line(out_, "{}", l);
    }
    return {};
  }

  // `item` carries what a success did (created, kept or removed).
  void tally(RebuildItem item, int& ok, int& failed, const Status& st, const std::string& okLine,
             const std::string& failLine, const std::string& errorEntry) {
    if (st) {
      ++ok;
      r_.Items.push_back(std::move(item));
      line(out_, "{}", okLine);
      return;
    }
    ++failed;
    const std::string text = st.error().text();
    item.Action = RebuildItem::Outcome::Failed;
    item.Error = st.error();
    r_.Items.push_back(std::move(item));
    r_.Errors.push_back(fmt::format("{}{}", errorEntry, text));
    line(out_, "{}{}\n", failLine, text);
  }

  // ---- targets ----
  static std::vector<Step> targetSteps(const RebuildPlan& plan) {
    std::vector<Step> steps;
    if (plan.plain.target == Need::Create) steps.push_back({scripts::createTarget(plan.plain.name), "创建 target 失败"});
    if (plan.chap.target == Need::Create) steps.push_back({scripts::createTarget(plan.chap.name), "创建 target 失败"});
    if (plan.chap.setAuthentication)
      steps.push_back({scripts::enableAuthentication(plan.chap.name), "设置 target 认证失败"});
    return steps;
  }

  // With a plan that only adds, the hosts' lines go in the same run: they
  // need no device, and so are done while the devices are made.
  Status targets(const RebuildPlan& plan) {
    const std::string& C = plan.chap.name;
    std::vector<Step> steps = targetSteps(plan);
    if (together_) {
      for (auto& s : hostSteps(plan)) steps.push_back(std::move(s));
      batchOk_ = true;
    }
    if (auto st = batch(steps); !st) return st;
    if (together_) hostsBatchOk_ = batchOk_;

    if (auto st = ensureTarget(plan.plain); !st) return st;
    if (auto st = ensureTarget(plan.chap); !st) return st;
    r_.Items.push_back(targetItem(plan.plain, false));
    r_.Items.push_back(targetItem(plan.chap, plan.chap.setAuthentication));
    if (plan.chap.setAuthentication) {
      const TpgState* tpg = state_.tpg(C);
      if (tpg == nullptr || !tpg->authentication)
        if (auto st = runEach({{scripts::enableAuthentication(C), "设置 target 认证失败"}}); !st) return st;
      if (plan.chap.target == Need::Create)
        line(out_, "    已创建 target: {}\n", C);
      else
        line(out_, "    已设置 target 认证: {}\n", C);
    }
    return {};
  }

  // Switching on the CHAP target's authentication makes a part of it.
  static RebuildItem targetItem(const TargetPlan& t, bool authentication) {
    RebuildItem item;
    item.Kind = "target", item.Name = t.name;
    if (t.target == Need::Create || authentication) item.Action = RebuildItem::Outcome::Created;
    return item;
  }

  // Script 5; a target found in place (also one that another process made
  // while our run failed, as the state read back shows) is fine. The plain target's created line comes at once; the CHAP
  // target's after its authentication.
  Status ensureTarget(const TargetPlan& t) {
    if (t.target == Need::Keep) {
      line(out_, "    target {} 已存在，跳过创建\n", t.name);
      return {};
    }
    if (state_.tpg(t.name) == nullptr) {
      dirty_ = true;
      auto res = executeTargetCLI(scripts::createTarget(t.name));
      if (!res.ok()) {
        if (auto st = reread(/*devices=*/false); !st) return st;
        if (state_.tpg(t.name) == nullptr) return Fail(scriptError("创建 target 失败", res));
      }
    }
    if (t.name == rows_.plainTarget) line(out_, "    已创建 target: {}\n", t.name);
    return {};
  }

  // ---- volumes ----
  // Devices first, one dmsetup run each, several side by side: after a
  // power cut they are most of a rebuild's time. A volume whose device
  // fails is done with.
  std::vector<Status> makeDevices(const RebuildPlan& plan) {
    std::vector<Status> made(plan.volumes.size());
    keyFiles_.assign(plan.volumes.size(), "");
    // Every wrong device goes before any is made: two of them may have
    // swapped disks, and a disk is held by one device at a time.
    utils::ForEachConcurrently(plan.volumes.size(), kDeviceWorkers, [&](size_t i) {
      if (plan.volumes[i].device == Need::Replace) made[i] = removeWrongDevice(plan.volumes[i], keyFiles_[i]);
    });
    utils::ForEachConcurrently(plan.volumes.size(), kDeviceWorkers, [&](size_t i) {
      if (made[i]) made[i] = prepareDevice(plan.volumes[i]);
    });
    return made;
  }

  static std::vector<Step> volumeSteps(const RebuildPlan& plan, const std::vector<Status>& devices) {
    std::vector<Step> steps;
    for (size_t i = 0; i < plan.volumes.size(); ++i) {
      const VolumePlan& vp = plan.volumes[i];
      if (!devices[i] || vp.backstore == Need::Keep) continue;
      // A replaced device's backstore went before it.
      if (vp.backstore == Need::Replace && vp.device != Need::Replace)
        steps.push_back({scripts::deleteBackstore(vp.dmName), "删除 backstore 失败"});
      steps.push_back({scripts::createBackstore(vp.dmName), "创建 backstore 失败"});
    }
    for (const auto& l : plan.volumeLeftovers)
      if (l.kind == Leftover::Backstore) steps.push_back({scripts::deleteBackstore(l.name), "删除 backstore 失败"});
    return steps;
  }

  Status volumes(const RebuildPlan& plan) {
    line(out_, "开始重建加密卷，共 {} 个...\n", plan.volumes.size());
    std::vector<Status> pre;
    std::vector<Step> steps;
    if (together_) {
      if (devicesAhead_.joinable()) devicesAhead_.join();
      pre = devices_;
      steps = volumeSteps(plan, pre);
      for (auto& s : lunSteps(plan, unverified_)) steps.push_back(std::move(s));
    } else {
      // A device whose table is not its row's is let go by our backstore
      // first, so it can be replaced, and so no host reaches it meanwhile.
      std::vector<Step> release;
      for (const auto& vp : plan.volumes)
        if (vp.device == Need::Replace && state_.hasBackstore(vp.dmName))
          release.push_back({scripts::deleteBackstore(vp.dmName), "删除 backstore 失败"});
      if (!release.empty()) {
        if (auto st = batch(release); !st) return st;
        if (auto st = reread(); !st) return st;
      }
      pre = makeDevices(plan);
      steps = volumeSteps(plan, pre);
    }
    if (auto st = batch(steps); !st) return st;

    for (size_t i = 0; i < plan.volumes.size(); ++i) {
      const VolumePlan& vp = plan.volumes[i];
      Status st = pre[i];
      resent_ = false;
      if (!st && vp.device == Need::Replace) unverified_.insert(vp.volume.VolumeName);
      if (!keyFiles_[i].empty())
        line(out_, "    dmsetup 设备 {} 与数据库不符 ({})，其表已保存到 {}，已删除\n", vp.dmName, vp.deviceMismatch,
             keyFiles_[i]);
      if (st) {
        if (vp.device != Need::Keep)
          line(out_, "    已创建 dmsetup 设备: {}\n", vp.dmName);
        else
          line(out_, "    dmsetup 设备 {} 已存在，跳过创建\n", vp.dmName);
        st = settle({backstorePart(vp)});
      }
      const bool made = vp.device != Need::Keep || vp.backstore != Need::Keep || resent_;
      RebuildItem item = rowItem("volume", vp.volume.VolumeName, made);
      item.KeyFile = keyFiles_[i];
      tally(std::move(item), r_.VolumesSuccess, r_.VolumesFailed, st,
            fmt::format("  [成功] {} (LUN={})\n", vp.volume.VolumeName, vp.volume.LUN),
            fmt::format("  [失败] {}: ", vp.volume.VolumeName),
            fmt::format("重建加密卷 {} 失败: ", vp.volume.VolumeName));
    }
    for (const auto& l : plan.volumeLeftovers)
      if (l.kind == Leftover::Backstore) leftover(l, r_.VolumesSuccess, r_.VolumesFailed);
    // Open counts as they are now: a removed backstore let go of its device.
    bool read = false;
    for (const auto& l : plan.volumeLeftovers)
      if (l.kind == Leftover::Device) {
        if (!read)
          if (auto st = reread(); !st) return st;
        read = true;
        removeDevice(l);
      }
    return {};
  }

  // Steps 1 to 3 of a volume: its physical device, then its mapped device.
  // Runs on a worker thread: it only reads the plan and runs programs.
  Status prepareDevice(const VolumePlan& vp) const {
    struct stat sb {};
    if (::stat(vp.volume.Device.c_str(), &sb) != 0 && errno == ENOENT)
      return Fail(verror::ErrParam.WrapMsg(fmt::format("设备 {} 不存在", vp.volume.Device)).As(verror::Kind::NotFound));
    if (vp.device == Need::Keep) return {};
    // Made at the device's size now, not the size recorded at creation.
    auto sectors = getDeviceSize(vp.volume.Device);
    if (!sectors) return Fail(verror::ErrCommandExec.Wrap(sectors.error()));
    // The table holds the key: it goes on standard input, never in argv.
    const utils::Secrets secrets{vp.volume.Key};
    auto res = devmapper::Create(
        vp.dmName, TableLine(*sectors, vp.volume.Algorithm, vp.volume.Key, vp.volume.Device) + "\n", secrets);
    if (!res.ok()) return Fail(scriptError("创建 dmsetup 设备失败", res, secrets));
    return {};
  }

  // A device of the volume's name over another disk or key: never
  // exported, replaced when nothing holds it, its table kept first. Runs on
  // a worker thread: it reads the state and writes `keyFile` alone.
  Status removeWrongDevice(const VolumePlan& vp, std::string& keyFile) const {
    auto it = state_.devices.find(vp.dmName);
    if (it == state_.devices.end()) return {};  // gone meanwhile
    if (it->second.openCount > 0)
      return Fail(verror::ErrCommandExec
                      .WrapMsg(fmt::format("dmsetup 设备 {} 与数据库不符 ({})，且仍被使用，未导出", vp.dmName,
                                           vp.deviceMismatch))
                      .As(verror::Kind::Conflict));
    auto kept = KeepTable(mgr_.DBPath(), vp.dmName, it->second.table);
    if (!kept) return Fail(kept.error());
    keyFile = *kept;
    auto res = devmapper::Remove(vp.dmName);
    if (!res.ok()) return Fail(scriptError("删除 dmsetup 设备失败", res));
    return {};
  }

  Part backstorePart(const VolumePlan& vp) {
    const std::string dm = vp.dmName;
    Part p;
    p.right = [dm](const TargetState& s) {
      auto it = s.backstores.find(dm);
      return it != s.backstores.end() && it->second == MappedPath(dm);
    };
    p.steps = [dm](const TargetState& s) {
      std::vector<Step> steps;
      if (s.hasBackstore(dm)) steps.push_back({scripts::deleteBackstore(dm), "删除 backstore 失败"});
      steps.push_back({scripts::createBackstore(dm), "创建 backstore 失败"});
      return steps;
    };
    switch (vp.backstore) {
      case Need::Keep:
        p.lines = {fmt::format("    backstore {} 已存在，跳过创建\n", dm)};
        break;
      case Need::Replace:
        p.lines = {fmt::format("    backstore {} 指向 {}，已删除\n", dm, vp.staleDevice),
                   fmt::format("    已创建 backstore: {}\n", dm)};
        break;
      case Need::Create:
        p.lines = {fmt::format("    已创建 backstore: {}\n", dm)};
        break;
    }
    return p;
  }

  void removeDevice(const Leftover& l) {
    auto it = state_.devices.find(l.name);
    if (it == state_.devices.end()) {  // gone meanwhile: nothing to do
      tally(leftoverItem(l), r_.VolumesSuccess, r_.VolumesFailed, {},
            fmt::format("  [成功] 已删除多余的 dmsetup 设备: {}\n", l.name), "", "");
      return;
    }
    if (it->second.openCount > 0) {
      // Someone uses it (a mount, another device): never pulled from under them.
      line(out_, "  [跳过] dmsetup 设备 {} 仍被使用，未删除\n", l.name);
      RebuildItem kept = leftoverItem(l);
      kept.Action = RebuildItem::Outcome::Kept;
      r_.Items.push_back(std::move(kept));
      return;
    }
    // The table goes to a root-only file first: it may be the last copy of
    // a key (a volume made after the database's backup was taken).
    Status st;
    RebuildItem item = leftoverItem(l);
    if (auto kept = KeepTable(mgr_.DBPath(), l.name, it->second.table); !kept) {
      st = Fail(kept.error());
    } else {
      item.KeyFile = *kept;
      line(out_, "    dmsetup 设备 {} 的表已保存到 {}\n", l.name, *kept);
      auto res = devmapper::Remove(l.name);
      if (!res.ok()) st = Fail(scriptError("删除 dmsetup 设备失败", res));
    }
    tally(std::move(item), r_.VolumesSuccess, r_.VolumesFailed, st,
          fmt::format("  [成功] 已删除多余的 dmsetup 设备: {}\n", l.name),
          fmt::format("  [失败] 删除多余的 dmsetup 设备 {}: ", l.name),
          fmt::format("删除多余的 dmsetup 设备 {} 失败: ", l.name));
  }

  // ---- leftovers of the target ----
  static Step removal(const Leftover& l) {
    switch (l.kind) {
      case Leftover::MappedLun:
        return {scripts::deleteMappedLun(l.target, l.iqn, l.number), "删除 mapped_lun 失败"};
      case Leftover::TpgLun:
        return {scripts::deleteTpgLun(l.target, l.number), "删除 LUN 失败"};
      case Leftover::Acl:
        return {scripts::deleteAcl(l.target, l.iqn), "删除 ACL 失败"};
      default:
        return {scripts::deleteBackstore(l.name), "删除 backstore 失败"};
    }
  }

  static bool present(const TargetState& s, const Leftover& l) {
    switch (l.kind) {
      case Leftover::MappedLun: {
        const AclState* acl = s.acl(l.target, l.iqn);
        return acl && acl->mappedLuns.count(l.number);
      }
      case Leftover::TpgLun: {
        const TpgState* tpg = s.tpg(l.target);
        return tpg && tpg->luns.count(l.number);
      }
      case Leftover::Acl:
        return s.acl(l.target, l.iqn) != nullptr;
      default:
        return s.hasBackstore(l.name);
    }
  }

  static std::string describe(const Leftover& l) {
    switch (l.kind) {
      case Leftover::MappedLun:
        return fmt::format("mapped_lun {} (ACL {}, target {})", l.number, l.iqn, l.target);
      case Leftover::TpgLun:
        return fmt::format("LUN {} (target {})", l.number, l.target);
      case Leftover::Acl:
        return fmt::format("ACL {} (target {})", l.iqn, l.target);
      default:
        return fmt::format("backstore {}", l.name);
    }
  }

  static RebuildItem rowItem(const char* kind, const std::string& name, bool made) {
    RebuildItem item;
    item.Kind = kind, item.Name = name;
    item.Action = made ? RebuildItem::Outcome::Created : RebuildItem::Outcome::Kept;
    return item;
  }

  // A leftover by the name the target shell gives it.
  static RebuildItem leftoverItem(const Leftover& l) {
    RebuildItem item;
    item.Action = RebuildItem::Outcome::Removed;
    switch (l.kind) {
      case Leftover::MappedLun:
        item.Kind = "mapped_lun", item.Name = fmt::format("mapped_lun{}", l.number);
        item.Target = l.target, item.IQN = l.iqn, item.Number = l.number;
        break;
      case Leftover::TpgLun:
        item.Kind = "lun", item.Name = fmt::format("lun{}", l.number), item.Target = l.target, item.Number = l.number;
        break;
      case Leftover::Acl:
        item.Kind = "acl", item.Name = l.iqn, item.Target = l.target, item.IQN = l.iqn;
        break;
      case Leftover::Backstore:
        item.Kind = "backstore", item.Name = l.name;
        break;
      case Leftover::Device:
        item.Kind = "device", item.Name = l.name;
        break;
    }
    return item;
  }

  void leftover(const Leftover& l, int& ok, int& failed) {
    Status st;
    if (present(state_, l)) st = runEach({removal(l)});
    const std::string what = describe(l);
    tally(leftoverItem(l), ok, failed, st, fmt::format("  [成功] 已删除多余的 {}\n", what),
          fmt::format("  [失败] 删除多余的 {}: ", what),
          fmt::format("删除多余的 {} 失败: ", what));
  }

  // ---- hosts ----
  static std::vector<Step> hostSteps(const RebuildPlan& plan) {
    std::vector<Step> steps;
    for (const auto& hp : plan.hosts) {
      if (hp.acl == Need::Create) steps.push_back(aclStep(hp));
      if (hp.setChap) steps.push_back(chapStep(hp));
    }
    for (const auto& l : plan.hostLeftovers) steps.push_back(removal(l));
    return steps;
  }

  Status hosts(const RebuildPlan& plan) {
    line(out_, "\n开始重建主机，共 {} 个...\n", plan.hosts.size());
    if (!together_) {  // else sent with the targets'
      batchOk_ = true;
      if (auto st = batch(hostSteps(plan)); !st) return st;
      hostsBatchOk_ = batchOk_;
    }

    for (const auto& hp : plan.hosts) {
      const Host& h = hp.host;
      std::vector<Part> parts;
      Part acl;
      acl.right = [hp](const TargetState& s) { return s.acl(hp.target, hp.host.IQN) != nullptr; };
      acl.steps = [hp](const TargetState&) { return std::vector<Step>{aclStep(hp)}; };
      acl.lines = {hp.acl == Need::Keep ? fmt::format("    ACL {} 已存在，跳过创建\n", h.IQN)
                                        : fmt::format("    已创建 ACL: {}\n", h.IQN)};
      parts.push_back(std::move(acl));
      if (hp.setChap || hp.chapKept) {
        Part chap;
        const bool batchOk = hostsBatchOk_;
        chap.right = [hp, batchOk](const TargetState& s) {
          if (!hp.setChap) return true;
          const AclState* a = s.acl(hp.target, hp.host.IQN);
          if (a == nullptr) return false;
          return s.fromConfigfs ? a->userid == hp.host.ChapUsername && a->password == hp.host.ChapPassword
                                : batchOk && a->hasAuth;
        };
        chap.steps = [hp](const TargetState&) { return std::vector<Step>{chapStep(hp)}; };
        chap.lines = {hp.setChap ? fmt::format("    已设置 CHAP 认证: {}\n", h.ChapUsername)
                                 : fmt::format("    CHAP 认证 {} 未变，跳过设置\n", h.ChapUsername)};
        parts.push_back(std::move(chap));
      }
      const Status st = settle(parts);
      const bool made = hp.acl != Need::Keep || hp.setChap || resent_;
      tally(rowItem("host", h.Hostname, made), r_.HostsSuccess, r_.HostsFailed, st,
            fmt::format("  [成功] {} (IQN={})\n", h.Hostname, h.IQN),
            fmt::format("  [失败] {}: ", h.Hostname), fmt::format("重建主机 {} 失败: ", h.Hostname));
    }
    for (const auto& l : plan.hostLeftovers) leftover(l, r_.HostsSuccess, r_.HostsFailed);
    return {};
  }

  static Step aclStep(const HostPlan& hp) { return {scripts::createAcl(hp.target, hp.host.IQN), "创建 ACL 失败"}; }
  static Step chapStep(const HostPlan& hp) {
    return {scripts::setChap(hp.target, hp.host.IQN, hp.host.ChapUsername, hp.host.ChapPassword),
            "设置 CHAP 认证失败",
            {hp.host.ChapPassword}};
  }

  // ---- mappings ----
  // Mapped LUNs nobody should see go first, then each mapping's TPG LUN,
  // then the TPG LUNs no mapping uses. The mapped LUNs come in a later run,
  // once their TPG LUN is seen right: the shell goes on after a failed line,
  // and a mapped LUN over a TPG LUN that could not be replaced would give
  // the host whatever that one exports.
  static std::vector<Step> lunSteps(const RebuildPlan& plan, const std::set<std::string>& unverified) {
    std::vector<Step> steps;
    for (const auto& l : plan.mappingLeftovers)
      if (l.kind == Leftover::MappedLun) steps.push_back(removal(l));
    for (const auto& mp : plan.mappings) {
      if (mp.rowsMissing) continue;
      if (unverified.count(mp.mapping.VolumeName)) {
        // Its device is not its own: whatever still exports it goes.
        if (mp.mappedLun != Need::Create) steps.push_back(deleteMapped(mp));
        if (mp.tpgLun != Need::Create) steps.push_back({scripts::deleteTpgLun(mp.target, mp.lun), "删除 LUN 失败"});
        continue;
      }
      if (mp.mappedLun == Need::Replace) steps.push_back(deleteMapped(mp));
      for (int64_t k : mp.otherLuns) steps.push_back({scripts::deleteTpgLun(mp.target, k), "删除 LUN 失败"});
      if (mp.tpgLun == Need::Replace) steps.push_back({scripts::deleteTpgLun(mp.target, mp.lun), "删除 LUN 失败"});
      if (mp.tpgLun != Need::Keep) steps.push_back(lunStep(mp));
    }
    for (const auto& l : plan.mappingLeftovers)
      if (l.kind == Leftover::TpgLun) steps.push_back(removal(l));
    return steps;
  }

  // The mapped LUNs still to make whose TPG LUN the state shows right.
  std::vector<Step> mappedSteps(const RebuildPlan& plan) const {
    std::vector<Step> steps;
    for (const auto& mp : plan.mappings) {
      if (mp.rowsMissing || mp.mappedLun == Need::Keep || unverified_.count(mp.mapping.VolumeName)) continue;
      if (lunRight(state_, mp) && !mappedRight(state_, mp)) steps.push_back(mappedStep(mp));
    }
    return steps;
  }

  Status mappings(const RebuildPlan& plan) {
    line(out_, "\n开始重建映射，共 {} 个...\n", plan.mappings.size());
    if (!together_)  // else sent with the volumes'
      if (auto st = batch(lunSteps(plan, unverified_)); !st) return st;
    if (auto st = refresh(); !st) return st;
    if (auto st = batch(mappedSteps(plan)); !st) return st;

    for (const auto& mp : plan.mappings) {
      const auto& m = mp.mapping;
      resent_ = false;
      Status st = mp.rowsMissing                          ? missingRows(m)
                  : unverified_.count(m.VolumeName) != 0 ? unexported(mp)
                                                         : settleMapping(mp);
      const bool made = mp.tpgLun != Need::Keep || mp.mappedLun != Need::Keep || !mp.otherLuns.empty() || resent_;
      RebuildItem item = rowItem("mapping", m.VolumeName, made);
      item.Host = m.Hostname;
      tally(std::move(item), r_.MappingsSuccess, r_.MappingsFailed, st,
            fmt::format("  [成功] {} -> {}\n", m.VolumeName, m.Hostname),
            fmt::format("  [失败] {} -> {}: ", m.VolumeName, m.Hostname),
            fmt::format("重建映射 {} -> {} 失败: ", m.VolumeName, m.Hostname));
    }
    for (const auto& l : plan.mappingLeftovers)
      if (l.kind == Leftover::MappedLun) leftover(l, r_.MappingsSuccess, r_.MappingsFailed);
    for (const auto& l : plan.mappingLeftovers)
      if (l.kind == Leftover::TpgLun) leftover(l, r_.MappingsSuccess, r_.MappingsFailed);

    // A shell that adds mapped LUNs by itself despite add_mapped_luns=false
    // leaves some behind the batch: they go too, in one more run.
    if (auto st = refresh(); !st) return st;
    std::vector<Leftover> late;
    for (const auto& l : PlanRebuild(state_, rows_).mappingLeftovers)
      if (l.kind == Leftover::MappedLun) late.push_back(l);
    if (late.empty()) return {};
    std::vector<Step> removals;
    for (const auto& l : late) removals.push_back(removal(l));
    if (auto st = batch(removals); !st) return st;
    for (const auto& l : late) leftover(l, r_.MappingsSuccess, r_.MappingsFailed);
    return {};
  }

  // The parts of a mapping in order, as settle does, except that a mapped
  // LUN is made only once a fresh read shows its TPG LUN right.
  Status settleMapping(const MappingPlan& mp) {
    std::vector<Part> parts = mappingParts(mp);
    resent_ = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Part& p = parts[i];
      const bool mapped = i + 1 == parts.size();
      if (mapped && resent_) {
        if (auto st = refresh(); !st) return st;
        if (!lunRight(state_, mp))
          return Fail(verror::ErrCommandExec
                          .WrapMsg(fmt::format("LUN {} 未导出 block/{}，未创建 mapped_lun", mp.lun, DMName(mp.lun)))
                          .As(verror::Kind::Conflict));
      }
      if (!p.right(state_)) {
        resent_ = true;
        if (auto st = runEach(p.steps(state_)); !st) return st;
      }
      for (const auto& l : p.lines) line(out_, "{}", l);
    }
    return {};
  }

  // A mapping whose volume's device could not be made its own: nothing of
  // it stays exported, and the item fails.
  Status unexported(const MappingPlan& mp) {
    std::vector<Step> steps;
    if (const AclState* acl = state_.acl(mp.target, mp.iqn); acl && acl->mappedLuns.count(mp.mapped))
      steps.push_back(deleteMapped(mp));
    if (const TpgState* tpg = state_.tpg(mp.target); tpg && tpg->luns.count(mp.lun))
      steps.push_back({scripts::deleteTpgLun(mp.target, mp.lun), "删除 LUN 失败"});
    if (auto st = runEach(steps); !st) return st;
    return Fail(verror::ErrCommandExec
                    .WrapMsg(fmt::format("加密卷 {} 的 dmsetup 设备与数据库不符，未导出", mp.mapping.VolumeName))
                    .As(verror::Kind::Conflict));
  }

  static Step deleteMapped(const MappingPlan& mp) {
    return {scripts::deleteMappedLun(mp.target, mp.iqn, mp.mapped), "删除 mapped_lun 失败"};
  }

  // The TPG LUN exports the volume's block backstore, over its device.
  static bool lunRight(const TargetState& s, const MappingPlan& mp) {
    const std::string dm = DMName(mp.lun);
    const TpgState* tpg = s.tpg(mp.target);
    if (tpg == nullptr) return false;
    auto it = tpg->luns.find(mp.lun);
    auto bs = s.backstores.find(dm);
    return it != tpg->luns.end() && it->second == dm && bs != s.backstores.end() && bs->second == MappedPath(dm);
  }
  static bool mappedRight(const TargetState& s, const MappingPlan& mp) {
    const AclState* acl = s.acl(mp.target, mp.iqn);
    if (acl == nullptr) return false;
    auto it = acl->mappedLuns.find(mp.mapped);
    return it != acl->mappedLuns.end() && it->second == mp.lun;
  }

  // The lookups' own not-found errors.
  Status missingRows(const HostVolumeMapping& m) {
    auto vol = mgr_.GetVolume(m.VolumeName);
    if (!vol) return Fail(vol.error());
    auto host = mgr_.GetHost(m.Hostname);
    if (!host) return Fail(host.error());
    return Fail(verror::ErrParam.WrapMsg(fmt::format("加密卷 {} 或主机 {} 不存在", m.VolumeName, m.Hostname))
                    .As(verror::Kind::NotFound));
  }

  static Step lunStep(const MappingPlan& mp) {
    return {scripts::createTpgLun(mp.target, DMName(mp.lun), mp.lun), "创建 LUN 失败"};
  }
  static Step mappedStep(const MappingPlan& mp) {
    return {scripts::createMappedLun(mp.target, mp.iqn, mp.mapped, mp.lun), "创建 mapped_lun 失败"};
  }

  std::vector<Part> mappingParts(const MappingPlan& mp) {
    const std::string dm = DMName(mp.lun);
    std::vector<Part> parts;
    if (!mp.otherLuns.empty()) {
      Part other;
      other.right = [mp, dm](const TargetState& s) { return s.lunOfBackstore(mp.target, dm).value_or(mp.lun) == mp.lun; };
      other.steps = [mp, dm](const TargetState& s) {
        std::vector<Step> steps;
        if (const TpgState* tpg = s.tpg(mp.target))
          for (const auto& [k, bs] : tpg->luns)
            if (k != mp.lun && bs == dm) steps.push_back({scripts::deleteTpgLun(mp.target, k), "删除 LUN 失败"});
        return steps;
      };
      for (int64_t k : mp.otherLuns) other.lines.push_back(fmt::format("    已删除 LUN {} (block/{})\n", k, dm));
      parts.push_back(std::move(other));
    }
    Part lun;
    lun.right = [mp](const TargetState& s) { return lunRight(s, mp); };
    lun.steps = [mp](const TargetState& s) {
      std::vector<Step> steps;
      const TpgState* tpg = s.tpg(mp.target);
      if (tpg && tpg->luns.count(mp.lun)) steps.push_back({scripts::deleteTpgLun(mp.target, mp.lun), "删除 LUN 失败"});
      steps.push_back(lunStep(mp));
      return steps;
    };
    if (mp.tpgLun == Need::Keep) lun.lines = {fmt::format("    LUN {} 已存在，跳过创建\n", mp.lun)};
    if (mp.tpgLun == Need::Replace) lun.lines = {fmt::format("    已删除 LUN {} ({})\n", mp.lun, mp.staleBackstore)};
    parts.push_back(std::move(lun));

    Part mapped;
    mapped.right = [mp](const TargetState& s) { return mappedRight(s, mp); };
    mapped.steps = [mp](const TargetState& s) {
      std::vector<Step> steps;
      const AclState* acl = s.acl(mp.target, mp.iqn);
      if (acl && acl->mappedLuns.count(mp.mapped)) steps.push_back(deleteMapped(mp));
      steps.push_back(mappedStep(mp));
      return steps;
    };
    if (mp.mappedLun == Need::Keep) {
      mapped.lines = {fmt::format("    映射 mapped_lun={} 已存在，跳过创建\n", mp.mapped)};
    } else {
      if (mp.mappedLun == Need::Replace)
        mapped.lines.push_back(fmt::format("    已删除 mapped_lun: {} (指向 LUN {})\n", mp.mapped, mp.staleTpgLun));
      mapped.lines.push_back(fmt::format("    已创建 mapped_lun: {}\n", mp.mapped));
    }
    parts.push_back(std::move(mapped));
    return parts;
  }

  Manager& mgr_;
  std::FILE* out_;
  RebuildRows rows_;
  detail::TargetShell shell_;
  TargetState state_;
  bool dirty_ = true;
  bool batchOk_ = true;
  bool hostsBatchOk_ = true;  // the run that carried the hosts' lines succeeded
  bool resent_ = false;       // the last settle sent a part again on its own
  RebuildResult r_;
  std::vector<std::string> keyFiles_;    // per volume of the phase: its wrong device's kept table
  std::set<std::string> unverified_;     // volumes whose device is not theirs and stayed
  std::optional<RebuildPlan> together_;  // the one plan, when it only adds
  std::vector<Status> devices_;          // its devices' outcomes, made ahead
  std::jthread devicesAhead_;            // last: joined before the rest goes
};

}  // namespace

Result<RebuildResult> Manager::Rebuild(std::FILE* out) {
  auto rows = ReadRebuildRows(*this, Keys::Read);
  if (!rows) return Fail(rows.error());
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  return Rebuilder(*this, out, std::move(*rows), (*cfg)->ISCSI).run();
}

}  // namespace vopa::vdisk
