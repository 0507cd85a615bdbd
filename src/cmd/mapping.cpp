// `vopa map`: volume-to-host mappings.
#include <re2/re2.h>

#include <map>
#include <memory>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::mapping {
namespace {

// The audit wording, from the command table.
const AuditWording& kCreateRow = AuditOf("map create");
const AuditWording& kDeleteRow = AuditOf("map delete");
const char* const kModule = kCreateRow.module;
const char* const kCategory = kCreateRow.category;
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

// What a mapping's document adds to the two names: the LUN the host sees
// the volume as (the mapped LUN the row records, else the volume's) and the
// target whose ACL holds it (by the host's CHAP), null when the row is not
// there.
struct Known {
  std::map<std::string, int64_t> luns;
  std::map<std::string, std::string> targets;
};
Known known(const vconfig::Config& cfg, vdisk::Manager& mgr) {
  Known k;
  if (auto volumes = mgr.ListVolumes())
    for (const auto& v : *volumes) k.luns[v.VolumeName] = v.LUN;
  if (auto hosts = mgr.ListHosts())
    for (const auto& h : *hosts)
      k.targets[h.Hostname] = h.ChapUsername.empty() ? cfg.ISCSI.TargetName : cfg.ISCSI.ChapTargetName;
  return k;
}
out::Json mappingJson(const Known& k, const vdisk::HostVolumeMapping& m) {
  auto lun = k.luns.find(m.VolumeName);
  auto target = k.targets.find(m.Hostname);
  out::Json seen(nullptr);
  if (m.MappedLUN)
    seen = *m.MappedLUN;
  else if (lun != k.luns.end())
    seen = lun->second;
  return {{"volume", m.VolumeName},
          {"host", m.Hostname},
          {"lun", seen},
          {"target", target == k.targets.end() ? out::Json(nullptr) : out::Json(target->second)}};
}

void runCreate(const vconfig::Config& cfg) {
  const CreateMappingParams& p = createParams;
  RunChange<vdisk::Manager>(
      cfg, "map create", CreateRefusal(p.Hostname, p.VolumeName), vdisk::NewVdiskManager, "映射",
      [&](vdisk::Manager& mgr) -> std::optional<Change> {
        auto warnings = std::make_shared<std::vector<std::string>>();
        return Change{
            .progress = fmt::format("正在创建映射... host={} volume={}\n", p.Hostname, p.VolumeName),
            .module = kModule,
            .category = kCategory,
            .action = kCreateRow.action,
            .target = p.VolumeName,
            .subject = fmt::format("创建映射[hostname={};volume={}]", p.Hostname, p.VolumeName),
            .failure = "创建映射失败",
            .apply =
                [&, warnings] {
                  auto st = mgr.CreateMapping(p.VolumeName, p.Hostname);
                  *warnings = mgr.TakeWarnings();
                  return st;
                },
            .report =
                [&, warnings] {
                  for (const auto& w : *warnings) out::Warn(w);
                  out::Json doc;
                  if (out::IsJson()) {
                    // The mapped LUN this run chose, as its row now says.
                    vdisk::HostVolumeMapping made{p.VolumeName, p.Hostname};
                    if (auto m = mgr.GetMappingByVolume(p.VolumeName); m && *m) made = **m;
                    doc = mappingJson(known(cfg, mgr), made);
                  }
                  out::Ok("映射创建成功!\n", doc);
                },
            .successDetail =
                [warnings] {
                  std::string d;
                  for (const auto& w : *warnings) d += (d.empty() ? "" : "；") + w;
                  return d;
                },
        };
      });
}

void runDelete(const vconfig::Config& cfg) {
  const DeleteMappingParams& p = deleteParams;
  auto verr =
      validator().Struct("DeleteMappingParams", {{"VolumeName", p.VolumeName, "required,volumename,min=3,max=32"}});
  RunChange<vdisk::Manager>(
      cfg, "map delete", verr ? verr->text() : "", vdisk::NewVdiskManager, "映射",
      [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // What the delete removes, for its document: the volume and the
        // host that loses it. A missing one is the delete's own failure.
        out::Json gone = {{"volume", p.VolumeName}};
        if (out::IsJson())
          if (auto m = mgr.GetMappingByVolume(p.VolumeName); m && *m)
            gone = mappingJson(known(cfg, mgr), **m);
        return Change{
            .progress = fmt::format("正在删除映射... volume={}\n", p.VolumeName),
            .module = kModule,
            .category = kCategory,
            .action = kDeleteRow.action,
            .target = p.VolumeName,
            .subject = fmt::format("删除[volume={}]映射", p.VolumeName),
            .failure = "删除映射失败",
            .apply = [&] { return mgr.RemoveMapping(p.VolumeName); },
            .report = [&, gone] { out::Ok("映射删除成功!\n", gone); },
        };
      });
}

void runGet(const vconfig::Config& cfg) {
  const GetMappingParams& p = getParams;
  auto verr = validator().Struct("GetMappingParams", {{"Hostname", p.Hostname, "omitempty,min=1,max=255"},
                                                      {"VolumeName", p.VolumeName, "omitempty,min=1,max=255"}});
  if (verr && Rejected(verr->text())) return;
  // Both filters together: the text listing refuses them; a document gives
  // the one mapping of the volume when it is the host's.
  if (!p.Hostname.empty() && !p.VolumeName.empty() && !out::IsJson() && Rejected("不能同时指定 --host 和 --volume"))
    return;
  using Mappings = std::vector<vdisk::HostVolumeMapping>;
  struct Listed {
    Mappings mappings;
    Known known;
  };
  RunListing<vdisk::Manager, Listed>(
      cfg, vdisk::NewVdiskManager, "映射", "", p.VolumeName.empty() && p.Hostname.empty() ? "查询映射列表失败" : "查询映射失败",
      [&](vdisk::Manager& mgr) -> Result<Listed> {
        Listed l;
        if (!p.VolumeName.empty()) {
          auto m = mgr.GetMappingByVolume(p.VolumeName);
          if (!m) return Fail(m.error());
          if (*m && (p.Hostname.empty() || (*m)->Hostname == p.Hostname)) l.mappings.push_back(**m);
        } else {
          auto m = p.Hostname.empty() ? mgr.ListMappings() : mgr.GetMappingsByHost(p.Hostname);
          if (!m) return Fail(m.error());
          l.mappings = std::move(*m);
        }
        if (out::IsJson()) l.known = known(cfg, mgr);
        return l;
      },
      [&](Listed& listed) {
        const Mappings& mappings = listed.mappings;
        if (out::IsJson()) {
          out::Json list = out::Json::array();
          for (const auto& m : mappings) list.push_back(mappingJson(listed.known, m));
          // The filters as applied, null when not given.
          auto filter = [](const std::string& v) { return v.empty() ? out::Json(nullptr) : out::Json(v); };
          out::Ok("", {{"filter", {{"host", filter(p.Hostname)}, {"volume", filter(p.VolumeName)}}},
                       {"mappings", std::move(list)}});
          return;
        }
        std::vector<std::vector<std::string>> rows;
        rows.reserve(mappings.size());
        for (const auto& m : mappings) rows.push_back({m.VolumeName, m.Hostname});
        PrintTable("映射列表", "", {"加密卷名", "主机名"}, rows);
      });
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

std::string CreateRefusal(const std::string& host, const std::string& volume) {
  auto verr = validator().Struct("CreateMappingParams", {{"Hostname", host, "required,hostname,min=3,max=12"},
                                                         {"VolumeName", volume, "required,volumename,min=3,max=32"}});
  return utils::FormatValidationError(verr, getCustomErrorMessage);
}

const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) { (void)validator(); }};
const Handler kCreate{runCreate, [](CLI::App* c, const vconfig::Config&) { initCreateCmd(c); }};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
const Handler kGet{runGet, [](CLI::App* c, const vconfig::Config&) { initGetCmd(c); }};

}  // namespace vopa::cmd::mapping
