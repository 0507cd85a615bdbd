// `vopa map`: volume-to-host mappings.
#include <re2/re2.h>

#include <map>
#include <memory>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "cmd/render.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::mapping {
namespace {

// The audit wording, from the command table.
const AuditWording& kCreateRow = AuditOf("map create");
const AuditWording& kDeleteRow = AuditOf("map delete");
// Module and category are taken from the create row and used for the delete row too; only the
// action differs between the two.
const char* const kModule = kCreateRow.module;
const char* const kCategory = kCreateRow.category;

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

// Filled by CLI11 through the references bound in the init functions below, so they must outlast
// the parsing.
CreateMappingParams createParams;
DeleteMappingParams deleteParams;
GetMappingParams getParams;

// Unlike the host module's rule, no dot: map names hosts more strictly.
bool validateHostname(const utils::FieldValue& v) {
  // A host called "db.01" can be created by the host module but is refused here by map create. The
  // length is a separate rule, in CreateRefusal.
  static const RE2 re("^[a-zA-Z0-9_-]+$");
  return FullMatch(v, re);
}

bool validateVolumeName(const utils::FieldValue& v) {
  // One letter and then 2 to 31 more characters, so 3 to 32 in all, the same range as the min and
  // max given beside this rule: "vol" passes, "ab" and "1vol" do not.
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_-]{2,31}$");
  return FullMatch(v, re);
}

// Separate from the host module's validator, so the rule name "hostname" can stand for a different
// pattern in each. Built once, on the first call.
utils::Validator& validator() {
  static utils::Validator v = [] {
    utils::Validator x;
    x.RegisterValidation("hostname", validateHostname);
    x.RegisterValidation("volumename", validateVolumeName);
    return x;
  }();
  return v;
}

// Used by CreateRefusal alone; delete and get print the validation error's own text.
std::string getCustomErrorMessage(const utils::FieldError& fe) {
  static const std::map<std::string, std::string> own = {
      {"hostname", "{}: 主机名格式不正确，只能包含字母、数字、下划线和连字符"},
      {"volumename", "{}: 加密卷名格式不正确，只能包含字母、数字、下划线和连字符"},
  };
  return utils::CommonErrorMessage(fe, own);
}

void runCreate(const vconfig::Config& cfg) {
  const CreateMappingParams& p = createParams;
  RunChange<vdisk::Manager>(
      cfg, "map create", CreateRefusal(p.Hostname, p.VolumeName), vdisk::NewVdiskManager, "映射",
      [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // Shared by three callbacks: apply fills it, successDetail adds it to the audit row, and
        // report prints it. Each holds its own copy of the pointer, because this local is gone by
        // the time RunChange applies the change; captured by reference it would dangle.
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
                  // The status is kept while the warnings are collected, so they are taken from
                  // the manager after a failure as well. The audit row and the report use them
                  // only on success.
                  auto st = mgr.CreateMapping(p.VolumeName, p.Hostname);
                  *warnings = mgr.TakeWarnings();
                  return st;
                },
            .report =
                [&, warnings] {
                  for (const auto& w : *warnings) out::Warn(w);
                  out::Ok({.text = [] { return std::string("映射创建成功!\n"); },
                           .json =
                               [&] {
                                 // The mapped LUN this run chose, as its row now says.
                                 auto m = mgr.GetMappingRecord(p.VolumeName);
                                 // Two tests: m says the read worked, *m that the volume has a
                                 // mapping. If either fails, the document falls back to the two
                                 // names given, since the mapping itself has already been made.
                                 return render::Mapping(m && *m ? **m
                                                                : vdisk::MappingRecord{p.VolumeName, p.Hostname});
                               }});
                },
            .successDetail =
                [warnings] {
                  // Joins the warnings with a separator between them and none at the ends: two
                  // warnings a and b give "a；b", which Apply puts after the success mark. Without
                  // warnings the row gets nothing extra.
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
  // An empty refusal means that the record passed.
  RunChange<vdisk::Manager>(
      cfg, "map delete", verr ? verr->text() : "", vdisk::NewVdiskManager, "映射",
      [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // What the delete removes, for its document: the volume and the
        // host that loses it. A missing one is the delete's own failure.
        out::Json gone = out::DocumentBefore([&] {
          // Unlike host delete, a failed or empty look-up does not stop the command: the document
          // then names just the volume, and RemoveMapping decides the outcome.
          auto m = mgr.GetMappingRecord(p.VolumeName);
          return m && *m ? render::Mapping(**m) : out::Json{{"volume", p.VolumeName}};
        });
        // report takes gone by value, as the local ends with the plan; p and mgr outlive the
        // change and are held by reference.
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
  // The filters are checked for length only, not against the name patterns, so a host whose name
  // has a dot can still be looked up here although map create would refuse it.
  auto verr = validator().Struct("GetMappingParams", {{"Hostname", p.Hostname, "omitempty,min=1,max=255"},
                                                      {"VolumeName", p.VolumeName, "omitempty,min=1,max=255"}});
  if (verr && Rejected(verr->text())) return;
  // Both filters together: the text listing refuses them; a document gives
  // the one mapping of the volume when it is the host's.
  if (!p.Hostname.empty() && !p.VolumeName.empty() && out::RejectText("不能同时指定 --host 和 --volume")) return;
  using Mappings = std::vector<vdisk::MappingRecord>;
  // Takes no lock and writes no audit row. The failure wording follows the filters: one text for
  // the whole list, another as soon as a host or a volume is given.
  RunListing<vdisk::Manager, Mappings>(
      cfg, vdisk::NewVdiskManager, "映射", "", p.VolumeName.empty() && p.Hostname.empty() ? "查询映射列表失败" : "查询映射失败",
      [&](vdisk::Manager& mgr) -> Result<Mappings> {
        // Without a volume the manager does the filtering: no host given means all mappings,
        // otherwise that host's.
        if (p.VolumeName.empty())
          return mgr.ListMappingRecords(p.Hostname.empty() ? std::nullopt : std::optional(p.Hostname));
        auto m = mgr.GetMappingRecord(p.VolumeName);
        if (!m) return Fail(m.error());
        Mappings found;
        // A volume without a mapping gives an empty list, not an error. So does a host that does
        // not match: if the volume is mapped to host a, asking for it with host b finds nothing.
        if (*m && (p.Hostname.empty() || (*m)->Hostname == p.Hostname)) found.push_back(std::move(**m));
        return found;
      },
      [&](Mappings& mappings) { return render::Mappings(mappings, p.Hostname, p.VolumeName); });
}

void initCreateCmd(CLI::App* cmd) {
  cmd->add_option("-H,--host", createParams.Hostname, "主机名 (必填)")->required();
  cmd->add_option("-v,--volume", createParams.VolumeName, "加密卷名 (必填)")->required();
}

void initDeleteCmd(CLI::App* cmd) {
  cmd->add_option("-v,--volume", deleteParams.VolumeName, "加密卷名 (必填)")->required();
}

// Neither option is required; with both left out every mapping is listed.
void initGetCmd(CLI::App* cmd) {
  cmd->add_option("-H,--host", getParams.Hostname, "主机名 (可选，用于过滤)");
  cmd->add_option("-v,--volume", getParams.VolumeName, "加密卷名 (可选，用于过滤)");
}

}  // namespace

// Works on its arguments and not on createParams, so it can check a pair of names that did not
// come from this command's options. Empty when both names pass.
std::string CreateRefusal(const std::string& host, const std::string& volume) {
  auto verr = validator().Struct("CreateMappingParams", {{"Hostname", host, "required,hostname,min=3,max=12"},
                                                         {"VolumeName", volume, "required,volumename,min=3,max=32"}});
  return utils::FormatValidationError(verr, getCustomErrorMessage);
}

// Binding the group registers the rules before a map command needs them.
const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) { (void)validator(); }};
const Handler kCreate{runCreate, [](CLI::App* c, const vconfig::Config&) { initCreateCmd(c); }};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
const Handler kGet{runGet, [](CLI::App* c, const vconfig::Config&) { initGetCmd(c); }};

}  // namespace vopa::cmd::mapping
