// `vopa map`: volume-to-host mappings.
#include "cmd/cli.h"

namespace vopa::cmd::mapping {

void Register(CLI::App* root) {
  AddGroup(root, "map", "主机与加密卷映射管理模块", "主机与加密卷映射管理模块，提供映射关系的创建、删除、查询等操作");
}

}  // namespace vopa::cmd::mapping
