// Encrypted volumes end to end: data keys, the device-mapper crypt device,
// its block backstore, and the row that remembers them.
#include <fmt/format.h>

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "vconfig/config.h"
#include "utils/random.h"
#include "vdisk/internal.h"
#include "vdisk/vdisk.h"

namespace vopa::vdisk {
namespace {

using detail::runDetail;
using detail::scriptError;
using detail::trimSpace;
using verror::ErrCommandExec;
using verror::ErrParam;

// The HSM answers over the network; give it longer than a local tool.
constexpr utils::Duration kKeyToolTimeout = std::chrono::seconds(30);

// 16 bytes straight from the kernel's CSPRNG: no library start-up on the
// path of every volume creation.
Result<std::string> softwareKey() {
  unsigned char buf[16];
  ssize_t n;
  do {
    n = ::getrandom(buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof buf))
    return FailText(fmt::format("生成密钥失败: {}", n < 0 ? std::strerror(errno) : "short read"));
  return utils::ToHex(buf, sizeof buf);
}

utils::CmdResult dmsetupRemove(const std::string& dmName) { return utils::ExecuteCmd("dmsetup", {"remove", dmName}); }

}  // namespace

std::string DMName(int64_t lun) { return fmt::format("ulvo_vol_{}", lun); }
std::string MappedPath(const std::string& dmName) { return fmt::format("/dev/mapper/{}", dmName); }
std::string TableLine(int64_t sectors, const std::string& cipher, const std::string& key, const std::string& device) {
  return fmt::format("0 {} crypt {} {} 0 {} 0", sectors, cipher, key, device);
}

Result<std::string> GenerateKey(const std::string& cipher) {
  auto cfg = vconfig::Load();
  if (!cfg) return Fail(cfg.error());
  if (cipher.find("zorp") != std::string::npos) return softwareKey();
  if (cipher.find("fenu") != std::string::npos) {
    std::string mode;
    if (cipher.find("cbc") != std::string::npos)
      mode = "cbc(sm4)";
    else if (cipher.find("ecb") != std::string::npos)
      mode = "ecb(sm4)";
    if (!mode.empty()) {
      const auto& alg = (*cfg)->Algorithm;
      // The printed key is the tool's output: the runner never logs output.
      auto res = utils::ExecuteCmd("fenu",
                                   {alg.HSMAddress, "symkey", "-a", mode, "-f", "hex", "kek", "--idx",
                                    std::to_string(alg.HSMKeyIndex)},
                                   kKeyToolTimeout);
      if (!res.ok()) return FailText(runDetail("生成密钥失败", res));
      return std::string(trimSpace(res.output));
    }
  }
  return FailText(fmt::format("不支持的算法: {}", cipher));
}

Result<int64_t> getDeviceSize(const std::string& device) {
  auto res = utils::ExecuteCmd("blockdev", {"--getsz", device});
  if (!res.ok()) return FailText(runDetail("获取设备大小失败", res));
  const std::string text(trimSpace(res.output));
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t sectors = 0;
  auto [end, ec] = std::from_chars(first, last, sectors);
  if (ec == std::errc::result_out_of_range) return FailText("解析设备大小失败: value out of range");
  if (ec != std::errc() || end == first) return FailText("解析设备大小失败: expected integer");
  return sectors;
}

Status vdiskManager::checkVolExist(const std::string& name, const std::string& device) {
  auto byName = getVolume(name);
  if (byName) return Fail(ErrParam.WarpMsg(fmt::format("加密卷名 {} 已存在", name)));
  if (byName.error().text().find("不存在") == std::string::npos) return Fail(byName.error());
  auto byDevice = getVolumeByDevice(device);
  if (!byDevice) return Fail(byDevice.error());
  if (*byDevice)
    return Fail(ErrParam.WarpMsg(fmt::format("设备 {} 已被加密卷 {} 使用", device, (*byDevice)->VolumeName)));
  return {};
}

Status vdiskManager::CreateEncryptedVolume(const EncryptedVolume& in) {
  if (in.VolumeName.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  if (in.Device.empty()) return Fail(ErrParam.WarpMsg("底层设备不能为空"));
  EncryptedVolume v;
  v.VolumeName = in.VolumeName;
  v.Device = in.Device;
  v.Algorithm = in.Algorithm.empty() ? detail::kDefaultAlgorithm : in.Algorithm;

  if (auto s = checkVolExist(v.VolumeName, v.Device); !s) return s;
  auto lun = generateLUNID();
  if (!lun) return Fail(lun.error());
  v.LUN = *lun;
  auto sectors = getDeviceSize(v.Device);
  if (!sectors) return Fail(ErrCommandExec.Warp(sectors.error()));
  v.Size = *sectors / (int64_t{1} << 21);  // 512-byte sectors to whole GiB
  auto key = GenerateKey(v.Algorithm);
  if (!key) return Fail(ErrCommandExec.Warp(key.error()));
  v.Key = std::move(*key);

  const std::string dmName = DMName(v.LUN);
  const std::vector<std::string> secrets{v.Key};
  // The table carries the key: it goes on standard input, never into argv.
  auto dm = utils::ExecuteCmd("dmsetup", {"create", dmName}, utils::Duration::zero(),
                              TableLine(*sectors, v.Algorithm, v.Key, v.Device) + "\n", secrets);
  if (!dm.ok())
    return Fail(scriptError("创建加密卷失败", dm, secrets));

  auto bs = executeTargetCLI(scripts::createBackstore(dmName));
  if (!bs.ok()) {
    dmsetupRemove(dmName);
    return Fail(scriptError("创建 backstore 失败", bs));
  }

  if (auto s = insertVolume(v); !s) {
    executeTargetCLI(scripts::deleteBackstore(dmName));
    dmsetupRemove(dmName);
    return s;
  }
  return {};
}

Status vdiskManager::RemoveEncryptedVolume(const std::string& name) {
  if (name.empty()) return Fail(ErrParam.WarpMsg("加密卷名不能为空"));
  auto v = getVolume(name);
  if (!v) return Fail(v.error());
  auto mapping = getMappingByVolume(name);
  if (!mapping) return Fail(mapping.error());
  if (*mapping) return Fail(ErrParam.WarpMsg("删除加密卷前需要先删除映射关系"));

  const std::string dmName = DMName(v->LUN);
  auto bs = executeTargetCLI(scripts::deleteBackstore(dmName));
  if (!bs.ok())
    return Fail(scriptError("删除 backstore 失败", bs));
  auto dm = dmsetupRemove(dmName);
  if (!dm.ok())
    return Fail(scriptError("删除加密卷失败", dm));
  return deleteVolume(name);
}

}  // namespace vopa::vdisk
