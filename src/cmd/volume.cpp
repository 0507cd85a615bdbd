// `vopa volume`: create, list and delete encrypted volumes.
#include "cmd/cli.h"

namespace vopa::cmd::volume {

void Register(CLI::App* root) {
  AddGroup(root, "volume", "加密卷管理模块", "加密卷管理模块，提供加密卷的创建、查询、更新、删除等操作");
}

}  // namespace vopa::cmd::volume
