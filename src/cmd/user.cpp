// `vopa user`: NAS users with safe boxes.
#include "cmd/cli.h"

namespace vopa::cmd::user {

void Register(CLI::App* root) {
  AddGroup(root, "user", "用户管理模块", "用户管理模块，提供用户的查询、创建、删除操作");
}

}  // namespace vopa::cmd::user
