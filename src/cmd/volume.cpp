// `vopa volume`: create, list and delete encrypted volumes.
#include <re2/re2.h>

#include <map>

#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "cmd/render.h"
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

void runCreate(const vconfig::Config& cfg) {
  const std::string algorithm =
      createParams.Algorithm.empty() ? cfg.Algorithm.EncryptionAlgorithm : createParams.Algorithm;
  vdisk::EncryptedVolume v;
  v.VolumeName = createParams.VolumeName;
  v.Device = createParams.PhysicalVolume;
  v.Algorithm = vdisk::CipherFor(algorithm);
  v.AlgorithmName = algorithm;
  RunChange<vdisk::Manager>(
      cfg, "volume create", CreateRefusal(createParams.VolumeName, createParams.PhysicalVolume, algorithm),
      vdisk::NewVdiskManager,
      "加密卷", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        return Change{
            .progress = "正在创建加密卷...\n",
            .module = kModule,
            .category = kCategory,
            .action = kActionCreate,
            .target = v.VolumeName,
            .subject = fmt::format("创建加密卷[{}]", v.VolumeName),
            .failure = "创建加密卷失败",
            .apply = [&] { return mgr.CreateEncryptedVolume(v); },
            .report =
                [&] {
                  out::Ok({.text =
                               [&] {
                                 return fmt::format("加密卷创建成功!\n加密卷名: {}\n物理卷: {}\n算法: {}\n",
                                                    v.VolumeName, v.Device, algorithm);
                               },
                           .json =
                               [&] {
                                 // The row as the listing shows it.
                                 auto made = mgr.GetVolume(v.VolumeName);
                                 return render::Volume(made ? *made : v);
                               }});
                },
        };
      });
}

void runDelete(const vconfig::Config& cfg) {
  auto invalid = validate.Struct("DeleteVolumeParams", {{"VolumeName", deleteParams.VolumeName, "required,volumename"}});
  const std::string& name = deleteParams.VolumeName;
  RunChange<vdisk::Manager>(
      cfg, "volume delete", utils::FormatValidationError(invalid, getCustomErrorMessage), vdisk::NewVdiskManager,
      "加密卷", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // What the delete removes, for its document (read, as the disk's
        // size, only for one); a missing one is the delete's own failure.
        auto gone = std::make_shared<out::Json>(out::DocumentBefore([&] {
          auto v = mgr.GetVolume(name);
          return v ? render::Volume(*v) : out::Json{{"name", name}};
        }));
        auto keyFile = std::make_shared<std::string>();
        return Change{
            .progress = fmt::format("正在删除加密卷: {}\n", name),
            .module = kModule,
            .category = kCategory,
            .action = kActionDelete,
            .target = name,
            .subject = fmt::format("删除加密卷[{}]", name),
            .failure = "删除加密卷失败",
            .apply = [&mgr, &name, keyFile]() -> Status {
              auto kept = mgr.RemoveEncryptedVolume(name);
              if (!kept) return Fail(kept.error());
              *keyFile = *kept;
              return {};
            },
            .report =
                [gone, keyFile] {
                  out::Ok({.text = [&] { return fmt::format("加密卷删除成功!\n其密钥表已保存到 {}\n", *keyFile); },
                           .json =
                               [&] {
                                 (*gone)["key_file"] = *keyFile;
                                 return *gone;
                               }});
                },
            .successDetail = [keyFile] { return fmt::format("密钥表已保存到 {}", *keyFile); },
        };
      });
}

void runGet(const vconfig::Config& cfg) {
  using Volumes = std::vector<vdisk::EncryptedVolume>;
  RunListing<vdisk::Manager, Volumes>(
      cfg, vdisk::NewVdiskManager, "加密卷", "正在查询加密卷列表...\n", "查询加密卷列表失败",
      [](vdisk::Manager& mgr) { return mgr.ListVolumes(); },
      [](Volumes& volumes) { return render::Volumes(volumes); });
}

// The configured default algorithm shows in the help.
void initCreateCmd(CLI::App* create, const vconfig::Config& cfg) {
  out::NameParam(create->add_option("-n,--name", createParams.VolumeName, "加密卷名 (必填)")->required(), "volume");
  out::NameParam(create->add_option("-v,--volume", createParams.PhysicalVolume, "物理卷 (必填)")->required(), "device");
  create->add_option("-a,--algorithm", createParams.Algorithm,
                     fmt::format("算法(可选) (算法支持：zorp-bexa/fenu-cbc/fenu-ecb，默认 {})",
                                 cfg.Algorithm.EncryptionAlgorithm));
}

void initDeleteCmd(CLI::App* del) {
  out::NameParam(del->add_option("-n,--name", deleteParams.VolumeName, "加密卷名 (必填)")->required(), "volume");
}

}  // namespace

std::string CreateRefusal(const std::string& name, const std::string& device, const std::string& algorithm) {
  auto invalid = validate.Struct("CreateVolumeParams", {
                                                           {"VolumeName", name, "required,volumename,min=3,max=32"},
                                                           {"PhysicalVolume", device, "required,physicalvolume"},
                                                           {"Algorithm", algorithm, "omitempty"},
                                                       });
  return utils::FormatValidationError(invalid, getCustomErrorMessage);
}

void Register(CLI::App* root, const vconfig::Config& cfg) {
  validate.RegisterValidation("volumename", validateVolumeName);
  validate.RegisterValidation("physicalvolume", validatePhysicalVolume);
  CLI::App* group = AddGroup(root, "volume", "加密卷管理模块", "加密卷管理模块，提供加密卷的创建、查询、更新、删除等操作");
  initCreateCmd(AddLeaf(group, "create", "创建新加密卷", "创建一个新加密卷，需要提供加密卷名和物理卷", cfg, runCreate),
                cfg);
  initDeleteCmd(AddLeaf(group, "delete", "删除加密卷", "根据加密卷名删除指定加密卷", cfg, runDelete));
  AddLeaf(group, "get", "查看加密卷列表", "查看所有加密卷的列表信息", cfg, runGet);
}

}  // namespace vopa::cmd::volume
