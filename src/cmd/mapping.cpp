// `vopa map`: volume-to-host mappings.
#include <re2/re2.h>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::mapping {
namespace {

constexpr const char* kModule = "磁盘加密";
constexpr const char* kCategory = "映射";
constexpr const char* kSuccess = "成功";
constexpr const char* kFailure = "失败";

struct CreateMappingParams {
  std::string Hostname;
  std::string VolumeName;
};
struct DeleteMappingParams {
  std::string VolumeName;
};
struct GetMappingParams {
  std::string Hostname;
  std::string VolumeName;
};

CreateMappingParams createParams;
DeleteMappingParams deleteParams;
GetMappingParams getParams;

// Unlike the host module's rule, no dot: map names hosts more strictly.
bool validateHostname(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9_-]+$");
  return FullMatch(v, re);
}

bool validateVolumeName(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_-]{2,31}$");
  return FullMatch(v, re);
}

utils::Validator& validator() {
  static utils::Validator v = [] {
    utils::Validator x;
    x.RegisterValidation("hostname", validateHostname);
    x.RegisterValidation("volumename", validateVolumeName);
    return x;
  }();
  return v;
}

std::string getCustomErrorMessage(const utils::FieldError& fe) {
  static const std::map<std::string, std::string> own = {
      {"hostname", "{}: 主机名格式不正确，只能包含字母、数字、下划线和连字符"},
      {"volumename", "{}: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符"},
  };
  return utils::CommonErrorMessage(fe, own);
}

void runCreate() {
  const CreateMappingParams& p = createParams;
  auto verr = validator().Struct("CreateMappingParams",
                                 {{"Hostname", p.Hostname, "required,hostname,min=3,max=12"},
                                  {"VolumeName", p.VolumeName, "required,volumename,min=3,max=32"}});
  if (Rejected(utils::FormatValidationError(verr, getCustomErrorMessage))) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "映射");
  if (!mgr) return;
  ExclusiveRun run("map create");
  if (!run) return;
  out::Progress("正在创建映射... host={} volume={}\n", p.Hostname, p.VolumeName);
  auto st = mgr->CreateMapping(p.VolumeName, p.Hostname);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, kCategory, "映射创建", p.VolumeName,
                            fmt::format("创建映射[hostname={};volume={}]失败！[{}]", p.Hostname, p.VolumeName, err),
                            kFailure);
    out::Fail("创建映射失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, "映射创建", p.VolumeName,
                          fmt::format("创建映射[hostname={};volume={}]成功！", p.Hostname, p.VolumeName), kSuccess);
  out::Ok("映射创建成功!\n", {{"host", p.Hostname}, {"volume", p.VolumeName}});
}

void runDelete() {
  const DeleteMappingParams& p = deleteParams;
  auto verr =
      validator().Struct("DeleteMappingParams", {{"VolumeName", p.VolumeName, "required,volumename,min=3,max=32"}});
  if (verr && Rejected(verr->text())) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "映射");
  if (!mgr) return;
  ExclusiveRun run("map delete");
  if (!run) return;
  out::Progress("正在删除映射... volume={}\n", p.VolumeName);
  auto st = mgr->RemoveMapping(p.VolumeName);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, kCategory, "映射删除", p.VolumeName,
                            fmt::format("删除[volume={}]映射失败！[{}]", p.VolumeName, err), kFailure);
    out::Fail("删除映射失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, "映射删除", p.VolumeName,
                          fmt::format("删除[volume={}]映射成功！", p.VolumeName), kSuccess);
  out::Ok("映射删除成功!\n", {{"volume", p.VolumeName}});
}

void runGet() {
  const GetMappingParams& p = getParams;
  auto verr = validator().Struct("GetMappingParams", {{"Hostname", p.Hostname, "omitempty,min=1,max=255"},
                                                      {"VolumeName", p.VolumeName, "omitempty,min=1,max=255"}});
  if (verr && Rejected(verr->text())) return;
  if (!p.Hostname.empty() && !p.VolumeName.empty() && Rejected("不能同时指定 --host 和 --volume")) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "映射");
  if (!mgr) return;
  std::vector<vdisk::HostVolumeMapping> mappings;
  if (!p.VolumeName.empty()) {
    auto m = mgr->GetMappingByVolume(p.VolumeName);
    if (!m) {
      out::Fail("查询映射失败", m.error());
      return;
    }
    if (*m) mappings.push_back(**m);
  } else if (!p.Hostname.empty()) {
    auto m = mgr->GetMappingsByHost(p.Hostname);
    if (!m) {
      out::Fail("查询映射失败", m.error());
      return;
    }
    mappings = std::move(*m);
  } else {
    auto m = mgr->listMappings();
    if (!m) {
      out::Fail("查询映射列表失败", m.error());
      return;
    }
    mappings = std::move(*m);
  }
  if (out::IsJson()) {
    out::Json list = out::Json::array();
    for (const auto& m : mappings) list.push_back({{"volume", m.VolumeName}, {"host", m.Hostname}});
    // The filters as applied, null when not given.
    auto filter = [](const std::string& v) { return v.empty() ? out::Json(nullptr) : out::Json(v); };
    out::Ok("", {{"filter", {{"host", filter(p.Hostname)}, {"volume", filter(p.VolumeName)}}},
                 {"mappings", std::move(list)}});
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(mappings.size());
  for (const auto& m : mappings) rows.push_back({m.VolumeName, m.Hostname});
  Print("\n映射列表 (共 {} 个):\n", mappings.size());
  PrintRaw(utils::RenderTable({"加密卷名", "主机名"}, rows));
}

void initCreateCmd(CLI::App* cmd) {
  cmd->add_option("-H,--host", createParams.Hostname, "主机名 (必填)")->required();
  cmd->add_option("-v,--volume", createParams.VolumeName, "加密卷名 (必填)")->required();
}

void initDeleteCmd(CLI::App* cmd) {
  cmd->add_option("-v,--volume", deleteParams.VolumeName, "加密卷名 (必填)")->required();
}

void initGetCmd(CLI::App* cmd) {
  cmd->add_option("-H,--host", getParams.Hostname, "主机名 (可选，用于过滤)");
  cmd->add_option("-v,--volume", getParams.VolumeName, "加密卷名 (可选，用于过滤)");
}

}  // namespace

void Register(CLI::App* root) {
  (void)validator();
  CLI::App* group =
      AddGroup(root, "map", "主机与加密卷映射管理模块", "主机与加密卷映射管理模块，提供映射关系的创建、删除、查询等操作");
  initCreateCmd(AddLeaf(group, "create", "创建主机与加密卷映射",
                        "创建主机与加密卷映射关系：一块磁盘只能被一个主机映射，一个主机可以映射多块磁盘", runCreate));
  initDeleteCmd(AddLeaf(group, "delete", "删除主机与加密卷映射", "根据加密卷名删除该卷与主机的映射关系", runDelete));
  initGetCmd(AddLeaf(group, "get", "查看映射列表", "查看映射列表；可选按主机或加密卷过滤", runGet));
}

}  // namespace vopa::cmd::mapping
