// `vopa rebuild`: re-create the target configuration from the database.
#include "cmd/cli.h"

namespace vopa::cmd {

void RegisterRebuild(CLI::App* root) {
  AddLeaf(root, "rebuild", "重建 targetcli 配置", "在 targetcli 配置丢失的场景下，根据数据库重新建立加密卷、主机、映射",
          [] {});
}

}  // namespace vopa::cmd
