// `vopa volume`: create, list and delete encrypted volumes.
#include <re2/re2.h>

#include <map>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vconfig/config.h"
#include "vdisk/algorithm.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::volume {
namespace {

constexpr const char* kModule = "磁盘加密";
constexpr const char* kCategory = "加密卷";
constexpr const char* kActionCreate = "加密卷创建";
constexpr const char* kActionDelete = "加密卷删除";
constexpr const char* kSuccess = "成功";
constexpr const char* kFailure = "失败";

struct CreateVolumeParams {
  std::string VolumeName;
  std::string PhysicalVolume;
  std::string Algorithm;
};
struct DeleteVolumeParams {
  std::string VolumeName;
};

CreateVolumeParams createParams;
DeleteVolumeParams deleteParams;
utils::Validator validate;

bool validateVolumeName(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_-]{2,31}$");
  return FullMatch(v, re);
}

bool validatePhysicalVolume(const utils::FieldValue& v) {
  static const RE2 re("^/dev/[a-zA-Z0-9/_-]+$");
  return FullMatch(v, re);
}

std::string getCustomErrorMessage(const utils::FieldError& fe) {
  static const std::map<std::string, std::string> own = {
      {"volumename", "{}: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符"},
      {"physicalvolume", "{}: 物理卷格式不正确，必须以/dev/开头，只能包含字母、数字、斜杠、下划线和连字符"},
  };
  return utils::CommonErrorMessage(fe, own);
}

void runCreate() {
  std::string algorithm = createParams.Algorithm;
  if (algorithm.empty()) {
    auto cfg = vconfig::Load();
    if (!cfg) {
      out::Fail("加载配置失败", cfg.error());
      return;
    }
    algorithm = (*cfg)->Algorithm.EncryptionAlgorithm;
  }
  auto invalid = validate.Struct("CreateVolumeParams", {
                                                           {"VolumeName", createParams.VolumeName, "required,volumename,min=3,max=32"},
                                                           {"PhysicalVolume", createParams.PhysicalVolume, "required,physicalvolume"},
                                                           {"Algorithm", algorithm, "omitempty"},
                                                       });
  if (Rejected(utils::FormatValidationError(invalid, getCustomErrorMessage))) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "加密卷");
  if (!mgr) return;
  ExclusiveRun run("volume create");
  if (!run) return;

  vdisk::EncryptedVolume v;
  v.VolumeName = createParams.VolumeName;
  v.Device = createParams.PhysicalVolume;
  v.Algorithm = vdisk::CipherFor(algorithm);
  out::Progress("正在创建加密卷...\n");
  if (auto s = mgr->CreateEncryptedVolume(v); !s) {
    audit::RecordBestEffort("", kModule, kCategory, kActionCreate, v.VolumeName,
                            fmt::format("创建加密卷[{}]失败！[{}]", v.VolumeName, s.error().text()), kFailure);
    out::Fail("创建加密卷失败", s.error());
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, kActionCreate, v.VolumeName,
                          fmt::format("创建加密卷[{}]成功！", v.VolumeName), kSuccess);
  out::Ok(fmt::format("加密卷创建成功!\n加密卷名: {}\n物理卷: {}\n算法: {}\n", v.VolumeName, v.Device, algorithm),
          {{"name", v.VolumeName}, {"device", v.Device}, {"algorithm", algorithm}, {"cipher", v.Algorithm}});
}

void runDelete() {
  auto invalid = validate.Struct("DeleteVolumeParams", {{"VolumeName", deleteParams.VolumeName, "required,volumename"}});
  if (Rejected(utils::FormatValidationError(invalid, getCustomErrorMessage))) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "加密卷");
  if (!mgr) return;
  ExclusiveRun run("volume delete");
  if (!run) return;

  const std::string& name = deleteParams.VolumeName;
  out::Progress("正在删除加密卷: {}\n", name);
  if (auto s = mgr->RemoveEncryptedVolume(name); !s) {
    audit::RecordBestEffort("", kModule, kCategory, kActionDelete, name,
                            fmt::format("删除加密卷[{}]失败！[{}]", name, s.error().text()), kFailure);
    out::Fail("删除加密卷失败", s.error());
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, kActionDelete, name, fmt::format("删除加密卷[{}]成功！", name),
                          kSuccess);
  out::Ok("加密卷删除成功!\n", {{"name", name}});
}

void runGet() {
  ScopedManager mgr(vdisk::NewVdiskManager(), "加密卷");
  if (!mgr) return;

  out::Progress("正在查询加密卷列表...\n");
  auto volumes = mgr->listVolumes();
  if (!volumes) {
    out::Fail("查询加密卷列表失败", volumes.error());
    return;
  }
  if (out::IsJson()) {
    out::Json list = out::Json::array();
    for (const auto& v : *volumes)  // the key itself is never shown
      list.push_back({{"name", v.VolumeName},
                      {"lun", v.LUN},
                      {"device", v.Device},
                      {"algorithm", vdisk::AlgorithmName(v.Algorithm)},
                      {"cipher", v.Algorithm},
                      {"size_gb", v.Size}});
    std::vector<vdisk::EncryptedVolume>().swap(*volumes);
    out::Ok("", {{"volumes", std::move(list)}});
    return;
  }
  if (volumes->empty()) {
    Print("没有找到加密卷\n");
    return;
  }
  const size_t count = volumes->size();
  std::vector<std::vector<std::string>> rows;
  rows.reserve(count);
  for (auto& v : *volumes) {
    auto& row = rows.emplace_back();
    row.reserve(6);
    row.push_back(std::move(v.VolumeName));
    row.push_back(std::to_string(v.LUN));
    row.push_back(std::move(v.Device));
    row.push_back(vdisk::DisplayCipher(v.Algorithm));
    row.push_back("****");  // the key itself is never shown
    row.push_back(std::to_string(v.Size));
  }
  // Keys leave memory before the table is drawn; the renderer reuses it.
  std::vector<vdisk::EncryptedVolume>().swap(*volumes);
  Print("\n加密卷列表 (共 {} 个):\n", count);
  PrintRaw(utils::RenderTable({"加密卷名", "LUN号", "物理卷", "算法", "密钥", "大小(GB)"}, rows));
}

// The configured default algorithm shows in the help; without a readable
// configuration the flags are left out (start-up then stops anyway).
void initCreateCmd(CLI::App* create) {
  auto cfg = vconfig::Load();
  if (!cfg) {
    Print("错误: 加载配置失败: {}\n", cfg.error().text());
    return;
  }
  create->add_option("-n,--name", createParams.VolumeName, "加密卷名 (必填)")->required();
  create->add_option("-v,--volume", createParams.PhysicalVolume, "物理卷 (必填)")->required();
  create->add_option("-a,--algorithm", createParams.Algorithm,
                     fmt::format("算法(可选) (算法支持：zorp-bexa/fenu-cbc/fenu-ecb，默认 {})",
                                 (*cfg)->Algorithm.EncryptionAlgorithm));
}

void initDeleteCmd(CLI::App* del) { del->add_option("-n,--name", deleteParams.VolumeName, "加密卷名 (必填)")->required(); }

}  // namespace

void Register(CLI::App* root) {
  validate.RegisterValidation("volumename", validateVolumeName);
  validate.RegisterValidation("physicalvolume", validatePhysicalVolume);
  CLI::App* group = AddGroup(root, "volume", "加密卷管理模块", "加密卷管理模块，提供加密卷的创建、查询、更新、删除等操作");
  initCreateCmd(AddLeaf(group, "create", "创建新加密卷", "创建一个新加密卷，需要提供加密卷名和物理卷", runCreate));
  initDeleteCmd(AddLeaf(group, "delete", "删除加密卷", "根据加密卷名删除指定加密卷", runDelete));
  AddLeaf(group, "get", "查看加密卷列表", "查看所有加密卷的列表信息", runGet);
}

}  // namespace vopa::cmd::volume
