// `vopa volume`: create, list and delete encrypted volumes.
#include <re2/re2.h>

#include <map>

#include "cmd/cli.h"
#include "cmd/commands.h"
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

// The audit wording, from the command table.
const char* const kModule = AuditOf("volume create").module;
const char* const kCategory = AuditOf("volume create").category;
const char* const kActionCreate = AuditOf("volume create").action;
const char* const kActionDelete = AuditOf("volume delete").action;

struct CreateVolumeParams {
  std::string VolumeName;
  std::string PhysicalVolume;
  std::string Algorithm;
};
struct DeleteVolumeParams {
  std::string VolumeName;
};

// Targets of the options bound below. They keep their values from the parse until the run
// functions read them.
CreateVolumeParams createParams;
DeleteVolumeParams deleteParams;
// Holds neither custom rule until kGroup's bind has registered them, so that bind must come before
// runDelete or CreateRefusal.
utils::Validator validate;

// A letter followed by 2 to 31 more characters, so 3 to 32 in all: "ab" and "1vol" fail, "v_1"
// passes. The pattern is compiled once, on the first call.
bool validateVolumeName(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_-]{2,31}$");
  return FullMatch(v, re);
}

// The class holds no dot, so a path such as "/dev/../etc" is refused, while "/dev/mapper/vg-data"
// passes. Colons are refused too, which rules out many names under /dev/disk/by-path. Only the
// text is checked, not whether the device exists.
bool validatePhysicalVolume(const utils::FieldValue& v) {
  static const RE2 re("^/dev/[a-zA-Z0-9/_-]+$");
  return FullMatch(v, re);
}

// The keys have to match the rule names registered in kGroup's bind.
std::string getCustomErrorMessage(const utils::FieldError& fe) {
  static const std::map<std::string, std::string> own = {
      {"volumename", "{}: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符"},
      {"physicalvolume", "{}: 物理卷格式不正确，必须以/dev/开头，只能包含字母、数字、斜杠、下划线和连字符"},
  };
  return utils::CommonErrorMessage(fe, own);
}

void runCreate(const vconfig::Config& cfg) {
  // An option left out falls back to the configured algorithm. The result is used for the check,
  // the record and the text output alike, so all three speak of the same one.
  const std::string algorithm =
      createParams.Algorithm.empty() ? cfg.Algorithm.EncryptionAlgorithm : createParams.Algorithm;
  // Built before RunChange because the callbacks hold it by reference: apply passes it to the
  // manager, and report reads it after the lambda that makes the Change has returned.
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
                                 // If the volume cannot be read back, the requested record is
                                 // shown instead: the creation has already succeeded and is not
                                 // turned into a failure.
                                 return render::Volume(made ? *made : v);
                               }});
                },
        };
      });
}

void runDelete(const vconfig::Config& cfg) {
  // The name is checked by the same "volumename" rule as in create. Its pattern already sets the
  // length, so no min or max is needed.
  auto invalid = validate.Struct("DeleteVolumeParams", {{"VolumeName", deleteParams.VolumeName, "required,volumename"}});
  const std::string& name = deleteParams.VolumeName;
  RunChange<vdisk::Manager>(
      cfg, "volume delete", utils::FormatValidationError(invalid, getCustomErrorMessage), vdisk::NewVdiskManager,
      "加密卷", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // What the delete removes, for its document (read, as the disk's
        // size, only for one); a missing one is the delete's own failure.
        auto gone = std::make_shared<out::Json>(out::DocumentBefore([&] {
          // Has to be read before apply runs, since afterwards the row is gone. If the lookup
          // fails, the document carries just the name and the command goes on.
          auto v = mgr.GetVolume(name);
          return v ? render::Volume(*v) : out::Json{{"name", name}};
        }));
        // apply writes the path here, and report and successDetail read it. Shared ownership, as
        // for gone, keeps the string alive after this lambda returns and gives the three callbacks
        // one object; a plain copy in each would stay empty in the two readers.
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
              // On failure keyFile stays empty and the error is passed on; on success the
              // manager's result is the path where the key table was kept.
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
                                 // The document was taken before the delete, so the key file's
                                 // path, known only since apply, is added just before it is
                                 // returned.
                                 return *gone;
                               }});
                },
            .successDetail = [keyFile] { return fmt::format("密钥表已保存到 {}", *keyFile); },
        };
      });
}

// Takes no input, so there is no validation step: the manager's list goes straight to the shared
// renderer.
void runGet(const vconfig::Config& cfg) {
  using Volumes = std::vector<vdisk::EncryptedVolume>;
  RunListing<vdisk::Manager, Volumes>(
      cfg, vdisk::NewVdiskManager, "加密卷", "正在查询加密卷列表...\n", "查询加密卷列表失败",
      [](vdisk::Manager& mgr) { return mgr.ListVolumes(); },
      [](Volumes& volumes) { return render::Volumes(volumes); });
}

// The configured default algorithm shows in the help.
void initCreateCmd(CLI::App* create, const vconfig::Config& cfg) {
  // The options write directly into createParams. Name and device are required by the parser
  // already; CreateRefusal then judges their form.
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

// Outside the unnamed namespace, so other code can apply the same checks as runCreate. It returns
// the joined messages, or an empty string when the values pass, and reads its arguments rather
// than createParams.
std::string CreateRefusal(const std::string& name, const std::string& device, const std::string& algorithm) {
  auto invalid = validate.Struct("CreateVolumeParams", {
                                                           {"VolumeName", name, "required,volumename,min=3,max=32"},
                                                           {"PhysicalVolume", device, "required,physicalvolume"},
                                                           {"Algorithm", algorithm, "omitempty"},
                                                       });
  return utils::FormatValidationError(invalid, getCustomErrorMessage);
}

// Registers the two rules that the checks of create and delete name. Renaming one here means
// renaming it in those rule strings and in getCustomErrorMessage.
const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) {
  validate.RegisterValidation("volumename", validateVolumeName);
  validate.RegisterValidation("physicalvolume", validatePhysicalVolume);
}};
// initCreateCmd already has the signature bind expects, as it needs the configuration for its help
// text; delete's function does not take one and is wrapped in a lambda.
const Handler kCreate{runCreate, initCreateCmd};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
const Handler kGet{runGet};

}  // namespace vopa::cmd::volume
