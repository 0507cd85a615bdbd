// `vopa rebuild`: re-create the target configuration from the database.
#include <cstdio>
#include <cstdlib>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd {
namespace {

// A rebuild that did not reach its end, as a whole or for some items, fails
// the process: a boot unit or a script must not take it for done. exit()
// skips the guard's close, so it happens here; stdout may be a pipe.
[[noreturn]] void exitFailed(vdisk::vdiskManager& mgr) {
  (void)mgr.Close();
  std::fflush(stdout);
  std::exit(1);
}

void runRebuild() {
  ScopedManager mgr(vdisk::NewVdiskManager(), "");
  if (!mgr) return;
  ExclusiveRun run("rebuild");
  if (!run) return;
  Print("开始重建 targetcli 配置...\n");
  Print("注意: 此操作将根据数据库记录重建所有加密卷、主机和映射\n");
  Print("\n");

  auto res = mgr->Rebuild(stdout);
  if (!res) {
    const std::string text = res.error().text();
    audit::RecordBestEffort("", "磁盘加密", "重建", "重建配置", "全部", fmt::format("重建失败: {}", text), "失败");
    Print("错误: 重建失败: {}\n", text);
    exitFailed(*mgr);
  }

  Print("\n");
  Print("重建完成！\n");
  Print("加密卷: 成功 {} 个, 失败 {} 个\n", res->VolumesSuccess, res->VolumesFailed);
  Print("主机: 成功 {} 个, 失败 {} 个\n", res->HostsSuccess, res->HostsFailed);
  Print("映射: 成功 {} 个, 失败 {} 个\n", res->MappingsSuccess, res->MappingsFailed);
  if (!res->Errors.empty()) {
    Print("\n");
    Print("错误详情:\n");
    for (size_t i = 0; i < res->Errors.size(); ++i) Print("  {}. {}\n", i + 1, res->Errors[i]);
    exitFailed(*mgr);
  }
}

}  // namespace

void RegisterRebuild(CLI::App* root) {
  AddLeaf(root, "rebuild", "重建 targetcli 配置", "在 targetcli 配置丢失的场景下，根据数据库重新建立加密卷、主机、映射",
          runRebuild);
}

}  // namespace vopa::cmd
