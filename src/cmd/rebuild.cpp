// `vopa rebuild`: re-create the target configuration from the database.
#include <cstdio>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd {
namespace {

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

void runRebuild() {
  // A rebuild that cannot start has not restored anything: like one that
  // stops, it fails the process, so a boot unit or a script sees it.
  ScopedManager mgr(vdisk::NewVdiskManager(), "");
  if (!mgr) return out::FailProcess();
  ExclusiveRun run("rebuild");
  if (!run) return out::FailProcess();
  out::Progress("开始重建 targetcli 配置...\n");
  out::Progress("注意: 此操作将根据数据库记录重建所有加密卷、主机和映射\n");
  out::Progress("\n");

  auto res = mgr->Rebuild(out::ProgressStream());
  if (!res) {
    const std::string text = res.error().text();
    audit::RecordBestEffort("", "磁盘加密", "重建", "重建配置", "全部", fmt::format("重建失败: {}", text), "失败");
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
    out::MarkFailed(out::Kind::Items, verror::Error::Plain(fmt::format("{} 项重建失败", res->Errors.size())));
    out::FailProcess();
  }
}

}  // namespace

void RegisterRebuild(CLI::App* root) {
  AddLeaf(root, "rebuild", "重建 targetcli 配置", "在 targetcli 配置丢失的场景下，根据数据库重新建立加密卷、主机、映射",
          runRebuild);
}

}  // namespace vopa::cmd
