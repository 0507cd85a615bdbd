// `vopa rebuild`: re-create the target configuration from the database;
// with --dry-run, only tell what that would change.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "vconfig/config.h"
#include "vdisk/plan.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd {
namespace {

bool dryRun = false;

out::Json tallyJson(int succeeded, int failed) { return {{"succeeded", succeeded}, {"failed", failed}}; }

out::Json resultJson(const vdisk::RebuildResult& r) {
  out::Json items = out::Json::array();
  for (const auto& it : r.Items) {
    out::Json j = {{"kind", it.Kind}, {"action", it.Action}, {"name", it.Name}};
    if (it.Kind == "mapping" && it.Action == "rebuild") j["host"] = it.Host;
    j["ok"] = it.Error.empty();
    j["error"] = it.Error.empty() ? out::Json(nullptr) : out::Json(it.Error);
    items.push_back(std::move(j));
  }
  return {{"volumes", tallyJson(r.VolumesSuccess, r.VolumesFailed)},
          {"hosts", tallyJson(r.HostsSuccess, r.HostsFailed)},
          {"mappings", tallyJson(r.MappingsSuccess, r.MappingsFailed)},
          {"items", std::move(items)},
          {"errors", r.Errors}};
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

out::Json previewJson(const vdisk::RebuildPreview& p) {
  using A = vdisk::PreviewChange::Action;
  out::Json changes = out::Json::array();
  for (const auto& c : p.changes) {
    out::Json j = {{"phase", c.phase}, {"action", actionName(c.action)}, {"object", c.object}};
    if (!c.item.empty()) j["item"] = c.item;
    if (!c.name.empty()) j["name"] = c.name;
    if (!c.target.empty()) j["target"] = c.target;
    if (!c.iqn.empty()) j["iqn"] = c.iqn;
    if (c.number >= 0) j["number"] = c.number;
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

void printPreview(const vdisk::RebuildPreview& p) {
  using A = vdisk::PreviewChange::Action;
  Print("重建预览: 只读取数据库和当前配置，不做任何更改\n\n");
  const std::pair<const char*, std::string> phases[] = {
      {"targets", ""},
      {"volumes", fmt::format("加密卷，共 {} 个:\n", p.volumes)},
      {"hosts", fmt::format("主机，共 {} 个:\n", p.hosts)},
      {"mappings", fmt::format("映射，共 {} 个:\n", p.mappings)},
  };
  for (const auto& [phase, heading] : phases) {
    Print("{}", heading);
    std::string item;
    for (const auto& c : p.changes) {
      if (c.phase != phase) continue;
      // An item's lines under its name, as the rebuild's under its result.
      if (!c.item.empty() && c.item != item && c.action != A::Fail) Print("  {}:\n", c.item);
      item = c.item;
      Print("{}", c.line);
    }
  }
  Print("\n");
  Print("预览完成: 将创建 {} 个, 将删除 {} 个, 将设置 {} 个, 已正确 {} 个", p.count(A::Create), p.count(A::Remove),
        p.count(A::Set), p.right);
  if (p.count(A::Fail) > 0) Print(", 将失败 {} 个", p.count(A::Fail));
  Print("\n");
  Print("{}", p.drift() ? "配置与数据库不一致，重建将做以上更改\n" : "配置与数据库一致，重建不会做任何更改\n");
}

// Reads as the rebuild reads and changes nothing: no lock, no audit row, no
// outside program that writes. Exit status for a monitoring check: 0 in
// step, 2 when a rebuild would change something, 1 when it cannot tell.
void runDryRun(const vconfig::Config& cfg) {
  // Opening would create a missing database; a look must not.
  const std::string path = cfg.DBPath();
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    out::Fail("重建预览失败",
              verror::ErrUnknown.WarpMsg(fmt::format("数据库 {} 无法读取: {}", path, std::strerror(errno))));
    return out::FailProcess();
  }
  ScopedManager mgr(vdisk::NewVdiskManager(cfg), "");
  if (!mgr) return out::FailProcess();
  auto preview = vdisk::PreviewRebuild(*mgr);
  if (!preview) {
    out::Fail("重建预览失败", preview.error());
    return out::FailProcess();
  }
  if (out::IsJson())
    out::Ok("", previewJson(*preview));
  else
    printPreview(*preview);
  if (preview->drift()) out::SetExitStatus(2);
}

void runRebuild(const vconfig::Config& cfg) {
  if (dryRun) return runDryRun(cfg);
  // A rebuild that cannot start has not restored anything: like one that
  // stops, it fails the process, so a boot unit or a script sees it.
  ScopedManager mgr(vdisk::NewVdiskManager(cfg), "");
  if (!mgr) return out::FailProcess();
  ExclusiveRun run(cfg, "rebuild");
  if (!run) return out::FailProcess();
  out::Progress("开始重建 targetcli 配置...\n");
  out::Progress("注意: 此操作将根据数据库记录重建所有加密卷、主机和映射\n");
  out::Progress("\n");

  auto res = mgr->Rebuild(out::ProgressStream());
  if (!res) {
    const std::string text = res.error().text();
    audit::RecordBestEffort(cfg.DBPath(), "", "磁盘加密", "重建", "重建配置", "全部", fmt::format("重建失败: {}", text), "失败");
    out::Fail("重建失败", res.error());
    out::FailProcess();
    return;
  }

  if (out::IsJson()) {
    out::Ok("", resultJson(*res));
  } else {
    Print("\n");
    Print("重建完成！\n");
    Print("加密卷: 成功 {} 个, 失败 {} 个\n", res->VolumesSuccess, res->VolumesFailed);
    Print("主机: 成功 {} 个, 失败 {} 个\n", res->HostsSuccess, res->HostsFailed);
    Print("映射: 成功 {} 个, 失败 {} 个\n", res->MappingsSuccess, res->MappingsFailed);
    if (!res->Errors.empty()) {
      Print("\n");
      Print("错误详情:\n");
      for (size_t i = 0; i < res->Errors.size(); ++i) Print("  {}. {}\n", i + 1, res->Errors[i]);
    }
  }
  // A rebuild that did not reach its end, as a whole (above) or for some
  // items, fails the process: a boot unit or a script must not take it for
  // done.
  if (!res->Errors.empty()) {
    out::MarkFailed(verror::Error::Plain(fmt::format("{} 项重建失败", res->Errors.size()), verror::Kind::Tool));
    out::FailProcess();
  }
}

}  // namespace

void RegisterRebuild(CLI::App* root, const vconfig::Config& cfg) {
  CLI::App* leaf = AddLeaf(root, "rebuild", "重建 targetcli 配置",
                           "在 targetcli 配置丢失的场景下，根据数据库重新建立加密卷、主机、映射", cfg,
                           runRebuild);
  leaf->add_flag("--dry-run", dryRun,
                 "只显示重建将创建和删除的对象，不做任何更改（退出码: 0 一致, 2 将有更改, 1 无法读取）");
}

}  // namespace vopa::cmd
