// Encrypted volumes end to end: data keys, the device-mapper crypt device,
// its block backstore, and the row that remembers them.
#include <fmt/format.h>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vconfig/config.h"
#include "utils/mounts.h"
#include "utils/random.h"
#include "utils/undo.h"
#include "vdisk/algorithm.h"
#include "vdisk/devmapper.h"
#include "vdisk/internal.h"
#include "vdisk/keyfile.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::runDetail;
using detail::scriptError;
using utils::TrimSpaceView;
using verror::ErrCommandExec;
using verror::ErrParam;
using verror::Kind;

// The HSM answers over the network; give it longer than a local tool.
constexpr utils::Duration kKeyToolTimeout = std::chrono::seconds(30);

// 16 random bytes as 32 hex digits.
Result<std::string> softwareKey() {
  return utils::RandomHexKey(32);
}

// The device's table with its key, straight into wiped memory and never
// shown; empty for no device.
Result<utils::Secret> liveTable(const std::string& dmName) {
  if (dmName.empty()) return utils::Secret();
  auto res = devmapper::Table(dmName);
  utils::Secret text(std::move(res.output));
  if (!res.ok()) return FailText(fmt::format("读取 dmsetup 设备 {} 的表失败: {}", dmName, res.errorText()), Kind::Tool);
  if (!text.empty() && text.view().back() != '\n') text += "\n";
  return text;
}

// Whether `table` holds `key`; the kernel prints a hexadecimal key in lower case.
bool containsKey(const utils::Secret& table, const utils::Secret& key) {
  const auto lower = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  const std::string_view t = table.view(), k = key.view();
  return !k.empty() && std::search(t.begin(), t.end(), k.begin(), k.end(), lower) != t.end();
}

// The undo of a device this run made; the device still listed afterwards
// is its leftover.
void pushDeviceUndo(detail::CommandUndo& undo, const std::string& dmName) {
  undo.push(
      [dmName]() -> Status {
        auto res = devmapper::Remove(dmName);
        if (!res.ok()) return Fail(scriptError("删除加密卷失败", res));
        return {};
      },
      {fmt::format("dmsetup device {}", dmName), [dmName](const TargetState& st) { return st.hasDevice(dmName); }});
}

SystemPaths& systemPaths() {
  static SystemPaths paths;
  return paths;
}

// What a path stands for: a block device by its number, whatever the alias;
// anything else (a disk image) by its inode.
struct DeviceId {
  bool block = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DeviceId&) const = default;
};

std::optional<DeviceId> deviceId(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  if (S_ISBLK(sb.st_mode)) return DeviceId{true, sb.st_rdev, 0};
  return DeviceId{false, sb.st_dev, sb.st_ino};
}

// Every name in `dir` that is a vopa device-mapper name.
std::vector<std::string> ownNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (VopaLunOf(name)) out.push_back(std::move(name));
  }
  return out;
}

std::string readTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpaceView(ss.str()));
}

std::string sysBlockDir(dev_t dev) {
  return fmt::format("{}/{}:{}", systemPaths().sysDevBlock, major(dev), minor(dev));
}

// The first device-mapper (or other) device stacked on this one, if any.
std::optional<std::string> holderOf(dev_t dev) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sysBlockDir(dev) + "/holders", ec)) {
    const std::string name = e.path().filename().string();
    std::string dmName = readTrimmed(e.path().string() + "/dm/name");
    return dmName.empty() ? name : dmName;
  }
  return std::nullopt;
}

// The partitions of a whole disk: name and device number.
std::vector<std::pair<std::string, dev_t>> partitionsOf(dev_t dev) {
  std::vector<std::pair<std::string, dev_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sysBlockDir(dev), ec)) {
    if (!std::filesystem::exists(e.path() / "partition", ec)) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(readTrimmed((e.path() / "dev").string()).c_str(), "%u:%u", &maj, &min) != 2) continue;
    out.emplace_back(e.path().filename().string(), makedev(maj, min));
  }
  return out;
}

// Where a device with this number is mounted, if it is.
std::optional<std::string> mountPointOf(dev_t dev) {
  std::optional<std::string> at;
  (void)utils::ForEachMount(systemPaths().procMounts, [&](const utils::MountEntry& m) {
    if (m.source.empty() || m.source[0] != '/') return false;
    auto id = deviceId(m.source);
    if (id && id->block && id->dev == dev) at = m.target;
    return at.has_value();
  });
  return at;
}

// A block device that something else has open for good: a file system, a
// device stacked on it, or either of them on one of its partitions.
Status checkNotInUse(const std::string& device, dev_t dev) {
  const auto held = [](std::string text) { return Fail(ErrParam.WrapMsg(std::move(text)).As(Kind::Conflict)); };
  if (auto at = mountPointOf(dev)) return held(fmt::format("设备 {} 已挂载于 {}", device, *at));
  if (auto by = holderOf(dev)) return held(fmt::format("设备 {} 正被 {} 占用", device, *by));
  for (const auto& [name, part] : partitionsOf(dev)) {
    if (auto at = mountPointOf(part)) return held(fmt::format("设备 {} 的分区 {} 已挂载于 {}", device, name, *at));
    if (auto by = holderOf(part)) return held(fmt::format("设备 {} 的分区 {} 正被 {} 占用", device, name, *by));
  }
  return {};
}

}  // namespace

void SetSystemPathsForTest(const SystemPaths& paths) { systemPaths() = paths; }

std::string DeviceNodePath(const std::string& dmName) { return systemPaths().devMapper + "/" + dmName; }

DiskIdentity IdentifyDisk(const std::string& path) {
  DiskIdentity out;
  auto id = deviceId(path);
  if (!id || !id->block) return out;
  out.number = fmt::format("{}:{}", major(id->dev), minor(id->dev));
  int64_t sectors = 0;
  const std::string size = readTrimmed(sysBlockDir(id->dev) + "/size");
  if (auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), sectors);
      ec == std::errc() && end == size.data() + size.size() && !size.empty())
    out.sectors = sectors;
  return out;
}

Result<std::string> GenerateKey(const std::string& cipher, const vconfig::AlgorithmConfig& alg) {
  const Algorithm* a = AlgorithmOfCipher(cipher);
  switch (a ? a->keys : KeySource::None) {
    case KeySource::Software: return softwareKey();
    case KeySource::Hsm: {
      // The printed key is the tool's output: the runner never logs output.
      auto res = utils::ExecuteCmd("fenu",
                                   {alg.HSMAddress, "symkey", "-a", std::string(a->hsmMode), "-f", "hex", "kek",
                                    "--idx", std::to_string(alg.HSMKeyIndex)},
                                   kKeyToolTimeout);
      if (!res.ok()) return FailText(runDetail("生成密钥失败", res), Kind::Tool);
      return std::string(TrimSpaceView(res.output));
    }
    case KeySource::None: break;
  }
  return FailText(fmt::format("不支持的算法: {}", cipher), Kind::Invalid);
}

Result<int64_t> getDeviceSize(const std::string& device) {
  auto res = utils::ExecuteCmd("blockdev", {"--getsz", device});
  if (!res.ok()) return FailText(runDetail("获取设备大小失败", res));
  const std::string text(TrimSpaceView(res.output));
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t sectors = 0;
  auto [end, ec] = std::from_chars(first, last, sectors);
  if (ec == std::errc::result_out_of_range) return FailText("解析设备大小失败: value out of range");
  if (ec != std::errc() || end == first) return FailText("解析设备大小失败: expected integer");
  return sectors;
}

bool SameAlgorithm(const EncryptedVolume& row, const std::string& algorithmName, const std::string& cipher) {
  if (row.AlgorithmName.empty() || algorithmName.empty()) return row.Algorithm == cipher;
  return row.AlgorithmName == algorithmName;
}

Status Manager::checkVolExist(const std::string& name, const std::string& device, const std::string& algorithmName,
                                   const std::string& cipher) {
  auto byName = getVolume(name);
  if (byName) {
    // The same volume again (its name on its disk, with its algorithm) is
    // there already; the name on another disk, or asked with another
    // algorithm, is held by another volume. Rows of older releases have only
    // the cipher to compare.
    const auto asked = deviceId(device);
    const bool sameDisk = byName->Device == device || (asked && asked == deviceId(byName->Device));
    const bool sameAlgorithm = SameAlgorithm(*byName, algorithmName, cipher);
    std::string text = fmt::format("加密卷名 {} 已存在", name);
    if (sameDisk && !sameAlgorithm)
      text += fmt::format("，其算法为 {}",
                          byName->AlgorithmName.empty() ? AlgorithmName(byName->Algorithm) : byName->AlgorithmName);
    return Fail(ErrParam.WrapMsg(std::move(text)).As(sameDisk && sameAlgorithm ? Kind::Exists : Kind::Conflict));
  }
  if (!byName.error().is(Kind::NotFound)) return Fail(byName.error());
  const auto taken = [](std::string text) { return Fail(ErrParam.WrapMsg(std::move(text)).As(Kind::Conflict)); };
  auto byDevice = getVolumeByDevice(device);
  if (!byDevice) return Fail(byDevice.error());
  if (*byDevice) return taken(fmt::format("设备 {} 已被加密卷 {} 使用", device, (*byDevice)->VolumeName));

  // Spelling is not identity: a link, a by-id name or a /dev/dm-N alias reach
  // the same disk. A path that does not resolve is left to the size query.
  auto id = deviceId(device);
  if (!id) return {};
  auto volumes = listVolumes();
  if (!volumes) return Fail(volumes.error());
  for (const auto& v : *volumes)
    if (deviceId(v.Device) == id) return taken(fmt::format("设备 {} 已被加密卷 {} 使用", device, v.VolumeName));
  for (const auto& dmName : ownNames(systemPaths().devMapper))
    if (deviceId(systemPaths().devMapper + "/" + dmName) == id)
      return taken(fmt::format("设备 {} 是加密卷的映射设备 {}", device, dmName));
  if (id->block) return checkNotInUse(device, id->dev);
  return {};
}

Status Manager::CreateEncryptedVolume(const EncryptedVolume& in) {
  if (in.VolumeName.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  if (in.Device.empty()) return Fail(ErrParam.WrapMsg("底层设备不能为空"));
  EncryptedVolume v;
  v.VolumeName = in.VolumeName;
  v.Device = in.Device;
  v.Algorithm = in.Algorithm;
  v.AlgorithmName = in.AlgorithmName;
  auto config = this->config();
  if (!config) return Fail(config.error());
  const vconfig::Config* cfg = *config;
  // The configured default, as a command without -a gets.
  if (v.Algorithm.empty()) {
    v.Algorithm = CipherFor(cfg->Algorithm.EncryptionAlgorithm);
    v.AlgorithmName = cfg->Algorithm.EncryptionAlgorithm;
  }

  if (auto s = checkVolExist(v.VolumeName, v.Device, v.AlgorithmName, v.Algorithm); !s) return s;
  // A number a TPG LUN, a backstore or a device already holds is never
  // taken: a host mapped to the new volume would see that object instead.
  auto state = detail::readState(StateScope::Volumes());
  if (!state) return Fail(state.error());
  auto lun = generateLUNID(LunsInUse(*state));
  if (!lun) return Fail(lun.error());
  v.LUN = *lun;
  auto sectors = getDeviceSize(v.Device);
  if (!sectors) return Fail(ErrCommandExec.Wrap(sectors.error()));
  v.Size = *sectors / (int64_t{1} << 21);  // 512-byte sectors to whole GiB
  auto key = GenerateKey(v.Algorithm, cfg->Algorithm);
  // An algorithm without a key source is a refused parameter, not a tool failure.
  if (!key) return Fail(ErrCommandExec.Wrap(key.error()).As(key.error().is(Kind::Invalid) ? Kind::Invalid : Kind::Tool));
  v.Key = std::move(*key);

  const std::string dmName = DMName(v.LUN);
  const utils::Secrets secrets{v.Key};
  detail::CommandUndo undo(StateScope::Volumes());
  return undo.finish([&]() -> Status {
    // The table carries the key: it goes on standard input, never into argv.
    auto dm = devmapper::Create(dmName, TableLine(*sectors, v.Algorithm, v.Key, v.Device) + "\n", secrets);
    if (!dm.ok()) {
      // Cut off by the time limit, dmsetup may have made the device before it
      // died; the name was free, so whatever holds it now is this run's.
      if (dm.timedOut) pushDeviceUndo(undo, dmName);
      return Fail(scriptError("创建加密卷失败", dm, secrets));
    }
    pushDeviceUndo(undo, dmName);

    // The number was free, so a backstore under this name after the run is
    // this run's, also after one cut off by the time limit.
    const std::vector<detail::TargetStep> steps{
        {scripts::createBackstore(dmName), "创建 backstore 失败", {},
         [dmName](const TargetState& st) { return st.hasBackstore(dmName); },
         [dmName] { return detail::undoLine(scripts::deleteBackstore(dmName), "删除 backstore 失败"); },
         fmt::format("backstore {}", dmName)}};
    if (auto st = detail::applySteps(*cfg, steps, undo); !st) return st;
    if (auto st = detail::checkInterrupted(); !st) return st;
    return insertVolume(v);
  }());
}

Result<std::string> Manager::RemoveEncryptedVolume(const std::string& name) {
  if (name.empty()) return Fail(ErrParam.WrapMsg("加密卷名不能为空"));
  auto v = getVolume(name, Keys::Read);
  if (!v) return Fail(v.error());
  auto mapping = getMappingByVolume(name);
  if (!mapping) return Fail(mapping.error());
  if (*mapping) return Fail(ErrParam.WrapMsg("删除加密卷前需要先删除映射关系").As(Kind::InUse));

  // What an earlier run of this delete already took down counts as removed,
  // so a delete stopped part-way is finished by running it again.
  auto state = detail::readState(StateScope::Volumes());
  if (!state) return Fail(state.error());
  const std::string dmName = DMName(v->LUN);
  if (state->hasBackstore(dmName)) {
    auto cfg = config();
    if (!cfg) return Fail(cfg.error());
    const std::vector<detail::TargetStep> steps{
        {scripts::deleteBackstore(dmName), "删除 backstore 失败", {},
         [dmName](const TargetState& st) { return !st.hasBackstore(dmName); }, {}, {}}};
    detail::CommandUndo none(StateScope::Volumes());  // a delete takes nothing back
    if (auto st = none.finish(detail::applySteps(**cfg, steps, none)); !st) return Fail(st.error());
  }
  // The key leaves device-mapper and the database here: a root-only copy
  // of the table stays, the live one and, when that holds another key, the
  // row's.
  auto table = liveTable(state->hasDevice(dmName) ? dmName : "");
  if (!table) return Fail(table.error());
  if (!containsKey(*table, v->Key))
    *table += (TableLine(v->Size << 21, v->Algorithm, v->Key, v->Device) + "\n").view();
  auto kept = KeepTable(DBPath(), dmName, *table);
  if (!kept) return Fail(kept.error());
  if (state->hasDevice(dmName)) {
    auto dm = devmapper::Remove(dmName);
    if (!dm.ok()) return Fail(scriptError("删除加密卷失败", dm));
  }
  if (auto st = deleteVolume(name); !st) return Fail(st.error());
  return *kept;
}

}  // namespace vopa::vdisk
