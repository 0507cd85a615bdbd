// `vopa host`: iSCSI hosts and their CHAP credentials.
#include "cmd/cli.h"

namespace vopa::cmd::host {

void Register(CLI::App* root) {
  AddGroup(root, "host", "主机管理模块", "主机管理模块，提供主机的创建、查询、更新、删除等操作");
}

}  // namespace vopa::cmd::host
