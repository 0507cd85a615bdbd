// `vopa backup -f FILE`: a checked copy of the database, which holds every
// data key, taken while other commands go on.
#include <filesystem>
#include <system_error>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "database/backup.h"
#include "vconfig/config.h"
#include "vdisk/vdisk.h"
#include "vnas/vnas.h"

namespace vopa::cmd {
namespace {

constexpr const char* kModule = "系统管理";
constexpr const char* kCategory = "数据库";
constexpr const char* kAction = "数据库备份";

struct BackupParams {
  std::string File;
};
BackupParams params;

// Every table a restored appliance needs; each store's own initialiser
// makes a missing one in the copy, as the first command of its kind would.
Status initAllTables(sqlite3* db) {
  if (auto s = vdisk::initVdiskTables(db); !s) return s;
  if (auto s = vnas::initVnasTables(db); !s) return s;
  return audit::initAuditTables(db);
}

void runBackup(const vconfig::Config& cfg) {
  if (Rejected(params.File.empty() ? "File: 备份文件名不能为空" : "")) return;
  // The audit row and the output name the file wherever vopa was started.
  std::error_code ec;
  std::string path = std::filesystem::absolute(params.File, ec).lexically_normal().string();
  if (ec) path = params.File;

  // A copy taken while other commands go on: no appliance lock.
  Result<database::BackupResult> res;
  Apply(cfg, Change{
                 .progress = "正在备份数据库...\n",
                 .module = kModule,
                 .category = kCategory,
                 .action = kAction,
                 .target = path,
                 .subject = fmt::format("备份数据库到[{}]", path),
                 .failure = "数据库备份失败",
                 .apply =
                     [&]() -> Status {
                       res = database::Backup(cfg.DBPath(), path, initAllTables,
                                              {"tbl_volume", "tbl_host", "tbl_mapping", "tbl_user", "tbl_audit_log"});
                       if (!res) return Fail(res.error());
                       return {};
                     },
                 .report =
                     [&] {
                       const auto& n = res->rows;
                       out::Ok(fmt::format("数据库备份成功!\n备份文件: {}\n大小: {} 字节\n加密卷: {} 个, 主机: {} 个, "
                                           "映射: {} 个, 用户: {} 个\n"
                                           "注意: 备份文件含有全部数据密钥，请像密钥一样妥善保管\n",
                                           path, res->bytes, n.at("tbl_volume"), n.at("tbl_host"), n.at("tbl_mapping"),
                                           n.at("tbl_user")),
                               {{"file", path},
                                {"bytes", res->bytes},
                                {"rows",
                                 {{"volumes", n.at("tbl_volume")},
                                  {"hosts", n.at("tbl_host")},
                                  {"mappings", n.at("tbl_mapping")},
                                  {"users", n.at("tbl_user")},
                                  {"audit_logs", n.at("tbl_audit_log")}}}});
                     },
             });
}

}  // namespace

void RegisterBackup(CLI::App* root, const vconfig::Config& cfg) {
  CLI::App* leaf =
      AddLeaf(root, "backup", "备份数据库",
              "在线备份数据库（含全部数据密钥）到新文件，文件权限 0600，不覆盖已有文件；备份经完整性检查后才报告成功",
              cfg, runBackup);
  leaf->add_option("-f,--file", params.File, "备份文件路径 (必填，文件不能已存在)")->required();
}

}  // namespace vopa::cmd
