// The README's main job: the scripted operator session on the simulated
// appliance runs to its end, quickly, and every step that should succeed does.
#include <gtest/gtest.h>

#include <chrono>

#include "sandbox.h"

using vopa::e2e::spawn;

TEST(Demo, OperatorSessionRunsCleanlyInUnderTwoMinutes) {
  const auto start = std::chrono::steady_clock::now();
  auto r = spawn({"env", std::string("VOPA_BIN=") + VOPA_BINARY, "bash", std::string(VOPA_SOURCE_DIR) + "/scripts/demo.sh",
                  "--no-build"},
                 "", std::chrono::minutes(3));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, std::chrono::minutes(2));
  EXPECT_EQ(r.out.find("错误"), std::string::npos) << r.out;
  for (const char* step : {"vopa.version: ", "加密卷创建成功!", "主机创建成功!", "映射创建成功!", "重建完成！",
                           "映射: 成功 2 个, 失败 0 个", "删除主机CHAP信息成功!", "用户创建成功!", "用户删除成功!",
                           "审计日志列表"})
    EXPECT_NE(r.out.find(step), std::string::npos) << step;
  // The stock target shell: the failed line on standard error, exit 0.
  const size_t check = r.out.find("echo $?\nNo such path /no");
  ASSERT_NE(check, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n', check + 8), 3), "\n0\n") << r.out;
  // Keys stay hidden: dmsetup shows zeros, the listing shows the mask.
  EXPECT_NE(r.out.find("crypt zorp-yumo-plain64 00000000000000000000000000000000"), std::string::npos);
}
