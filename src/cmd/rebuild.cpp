// `vopa rebuild`: re-create the target configuration from the database;
// with --dry-run, only tell what that would change.
#include <iterator>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "vconfig/config.h"
#include "vdisk/plan.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd {
namespace {

bool dryRun = false;

std::string_view outcomeName(vdisk::RebuildItem::Outcome o) {
  using O = vdisk::RebuildItem::Outcome;
  switch (o) {
    case O::Created: return "created";
    case O::Removed: return "removed";
    case O::Failed: return "failed";
    case O::Kept: break;
  }
  return "kept";
}

// The tallies count rows only ("hosts" are the host rows); leftovers are in
// "objects" alone. The text summary keeps counting them as it always has.
out::Json resultJson(const vdisk::RebuildResult& r) {
  using O = vdisk::RebuildItem::Outcome;
  out::Json objects = out::Json::array();
  out::Json tallies = {{"volumes", {{"succeeded", 0}, {"failed", 0}}},
                       {"hosts", {{"succeeded", 0}, {"failed", 0}}},
                       {"mappings", {{"succeeded", 0}, {"failed", 0}}}};
  bool changed = false;
  for (const auto& it : r.Items) {
    out::Json j = {{"kind", it.Kind}, {"name", it.Name}};
    if (!it.Host.empty()) j["host"] = it.Host;
    if (!it.Target.empty()) j["target"] = it.Target;
    if (!it.IQN.empty()) j["iqn"] = it.IQN;
    if (it.Number >= 0) j["number"] = it.Number;
    j["action"] = outcomeName(it.Action);
    if (!it.KeyFile.empty()) j["key_file"] = it.KeyFile;
    if (it.Error) j["error"] = out::ErrorJson(*it.Error);
    objects.push_back(std::move(j));
    changed = changed || it.Action == O::Created || it.Action == O::Removed;
    if (it.row()) {
      out::Json& n = tallies[it.Kind + "s"][it.Action == O::Failed ? "failed" : "succeeded"];
      n = n.get<int>() + 1;
    }
  }
  out::Json res = {{"changed", changed}};
  for (auto& [k, v] : tallies.items()) res[k] = std::move(v);
  res["objects"] = std::move(objects);
  res["errors"] = r.Errors;
  return res;
}

std::string_view actionName(vdisk::PreviewChange::Action a) {
  using A = vdisk::PreviewChange::Action;
  switch (a) {
    case A::Create: return "create";
    case A::Remove: return "remove";
    case A::Set: return "set";
    case A::Skip: return "skip";
    case A::Fail: break;
  }
  return "fail";
}

// The kind of object the rebuild's document reports this change under:
// its row's, or a leftover's own.
std::string previewKind(const vdisk::PreviewChange& c) {
  if (c.phase == "targets") return "target";
  if (c.item.empty()) return c.object;
  if (c.phase == "volumes") return "volume";
  if (c.phase == "hosts") return "host";
  return "mapping";
}

out::Json previewJson(const vdisk::RebuildPreview& p) {
  using A = vdisk::PreviewChange::Action;
  out::Json changes = out::Json::array();
  for (const auto& c : p.changes) {
    out::Json j = {{"phase", c.phase}, {"kind", previewKind(c)}, {"action", actionName(c.action)}, {"object", c.object}};
    if (!c.item.empty()) j["item"] = c.item;
    if (!c.name.empty())
      j["name"] = c.name;
    else if (c.object == "acl")
      j["name"] = c.iqn;
    else if (c.object == "lun" || c.object == "mapped_lun")
      j["name"] = fmt::format("{}{}", c.object, c.number);
    if (!c.target.empty()) j["target"] = c.target;
    if (!c.iqn.empty()) j["iqn"] = c.iqn;
    if (c.number >= 0) j["number"] = c.number;
    if (c.keyMissing) j["key_in_database"] = false;
    changes.push_back(std::move(j));
  }
  return {{"changed", p.drift()},
          {"rows", {{"volumes", p.volumes}, {"hosts", p.hosts}, {"mappings", p.mappings}}},
          {"summary",
           {{"create", p.count(A::Create)},
            {"remove", p.count(A::Remove)},
            {"set", p.count(A::Set)},
            {"fail", p.count(A::Fail)},
            {"skip", p.count(A::Skip)},
            {"right", p.right}}},
          {"changes", std::move(changes)}};
}

std::string previewText(const vdisk::RebuildPreview& p) {
  std::string t;
  auto put = [&t]<class... Args>(fmt::format_string<Args...> f, Args&&... a) {
    fmt::format_to(std::back_inserter(t), f, std::forward<Args>(a)...);
  };
  using A = vdisk::PreviewChange::Action;
  put("重建预览: 只读取数据库和当前配置，不做任何更改\n\n");
  const std::pair<const char*, std::string> phases[] = {
      {"targets", ""},
      {"volumes", fmt::format("加密卷，共 {} 个:\n", p.volumes)},
      {"hosts", fmt::format("主机，共 {} 个:\n", p.hosts)},
      {"mappings", fmt::format("映射，共 {} 个:\n", p.mappings)},
  };
  for (const auto& [phase, heading] : phases) {
    put("{}", heading);
    std::string item;
    for (const auto& c : p.changes) {
      if (c.phase != phase) continue;
      // An item's lines under its name, as the rebuild's under its result.
      if (!c.item.empty() && c.item != item && c.action != A::Fail) put("  {}:\n", c.item);
      item = c.item;
      put("{}", c.line);
    }
  }
  put("\n");
  put("预览完成: 将创建 {} 个, 将删除 {} 个, 将设置 {} 个, 已正确 {} 个", p.count(A::Create), p.count(A::Remove),
      p.count(A::Set), p.right);
  if (p.count(A::Fail) > 0) put(", 将失败 {} 个", p.count(A::Fail));
  put("\n");
  put("{}", p.drift() ? "配置与数据库不一致，重建将做以上更改\n" : "配置与数据库一致，重建不会做任何更改\n");
  return t;
}

// The rebuild's summary in text; the items' lines were progress.
std::string resultText(const vdisk::RebuildResult& r) {
  std::string t = "\n重建完成！\n";
  auto it = std::back_inserter(t);
  fmt::format_to(it, "加密卷: 成功 {} 个, 失败 {} 个\n", r.VolumesSuccess, r.VolumesFailed);
  fmt::format_to(it, "主机: 成功 {} 个, 失败 {} 个\n", r.HostsSuccess, r.HostsFailed);
  fmt::format_to(it, "映射: 成功 {} 个, 失败 {} 个\n", r.MappingsSuccess, r.MappingsFailed);
  if (!r.Errors.empty()) {
    t += "\n错误详情:\n";
    for (size_t i = 0; i < r.Errors.size(); ++i) fmt::format_to(it, "  {}. {}\n", i + 1, r.Errors[i]);
  }
  return t;
}

// What a rebuild that reached its end did. One that did not reach it for
// some items fails the process: a boot unit or a script must not take it for
// done. The document then still has the whole "result", and its "error" is
// the first failed object's.
void report(const vdisk::RebuildResult& r) {
  out::Ok({.text = [&] { return resultText(r); }, .json = [&] { return resultJson(r); }});
  if (!r.Errors.empty()) {
    for (const auto& it : r.Items)
      if (it.Error) {
        out::MarkFailed(*it.Error);
        break;
      }
    out::FailProcess();
  }
}

// Reads as the rebuild reads and changes nothing; exit status 2 when a
// rebuild would change something.
void runDryRun(const vconfig::Config& cfg) {
  RunPreview<vdisk::Manager, vdisk::RebuildPreview>(
      cfg, vdisk::NewVdiskManager, "", "重建预览失败",
      [](vdisk::Manager& mgr) { return vdisk::PreviewRebuild(mgr); }, nullptr,
      [](vdisk::Manager&, const vdisk::RebuildPreview& p) -> out::Rendered {
        return {.text = [&] { return previewText(p); }, .json = [&] { return previewJson(p); }};
      },
      [](const vdisk::RebuildPreview& p) { return p.drift(); });
}

void runRebuild(const vconfig::Config& cfg) {
  if (dryRun) return runDryRun(cfg);
  const AuditWording& stop = AuditOf("rebuild", 0);
  const AuditWording& kept = AuditOf("rebuild", 1);
  Result<vdisk::RebuildResult> res;
  RunSweep<vdisk::Manager>(cfg, "rebuild", vdisk::NewVdiskManager, "", [&](vdisk::Manager& mgr) {
    return Sweep{
        .progress = "开始重建 targetcli 配置...\n注意: 此操作将根据数据库记录重建所有加密卷、主机和映射\n\n",
        .module = stop.module,
        .category = stop.category,
        .action = stop.action,
        .target = "全部",
        .failure = "重建失败",
        .run = [&]() -> Status {
          res = mgr.Rebuild(out::ProgressStream());
          if (!res) return Fail(res.error());
          return {};
        },
        // A device the rebuild took away had its table kept: where, is on record.
        .finished =
            [&] {
              std::vector<audit::Row> rows;
              for (const auto& it : res->Items)
                if (!it.KeyFile.empty())
                  rows.push_back({"", kept.module, kept.category, kept.action, it.Name,
                                  fmt::format("dmsetup 设备已删除，其表已保存到 {}", it.KeyFile), "成功"});
              return rows;
            },
        .report = [&] { report(*res); },
    };
  });
}

void bindRebuild(CLI::App* leaf, const vconfig::Config&) {
  leaf->add_flag("--dry-run", dryRun,
                 "只显示重建将创建和删除的对象，不做任何更改（退出码: 0 一致, 2 将有更改, 1 无法读取）");
}

}  // namespace

const Handler kRebuild{runRebuild, bindRebuild};

}  // namespace vopa::cmd
