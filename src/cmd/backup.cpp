// `vopa backup -f FILE [-r RECIPIENT]... [-R FILE]`: a checked copy of the
// database, which holds every data key, taken while other commands go on;
// encrypted with age to the operators' public keys when it names any (or
// the configuration does).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "utils/text.h"

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "database/backup.h"
#include "vconfig/config.h"
#include "vdisk/tables.h"
#include "vdisk/vdisk.h"
#include "vnas/tables.h"
#include "vnas/vnas.h"

namespace vopa::cmd {
namespace {

// The audit wording, from the command table.
const AuditWording& kRow = AuditOf("backup");

struct BackupParams {
  std::string File;
  std::vector<std::string> Recipients;
  std::string RecipientsFile;
};
BackupParams params;

// age's recipients-file format: one recipient a line; blank lines and
// lines starting with "#" are skipped.
Result<std::vector<std::string>> readRecipientsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return FailText(fmt::format("无法读取接收者文件 {}: {}", path, std::strerror(errno)));
  std::vector<std::string> out;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    const std::string r = utils::TrimSpace(line);
    if (r.empty() || r.starts_with('#')) continue;
    if (!vconfig::IsAgeRecipient(r))
      return FailText(fmt::format("接收者文件 {} 第 {} 行不是 age X25519 接收者 (age1...)", path, n));
    out.push_back(r);
  }
  if (in.bad()) return FailText(fmt::format("无法读取接收者文件 {}: {}", path, std::strerror(errno)));
  if (out.empty()) return FailText(fmt::format("接收者文件 {} 中没有接收者", path));
  return out;
}

// The command line's recipients (-r, then -R's), else the configuration's;
// each once, in the order given.
Result<std::vector<std::string>> recipientsOf(const vconfig::Config& cfg) {
  std::vector<std::string> all;
  // A bad value is not echoed: it may be a private identity given by mistake.
  for (size_t i = 0; i < params.Recipients.size(); ++i) {
    if (!vconfig::IsAgeRecipient(params.Recipients[i]))
      return FailText(fmt::format("第 {} 个 -r 不是 age X25519 接收者 (age1...)", i + 1));
    all.push_back(params.Recipients[i]);
  }
  if (!params.RecipientsFile.empty()) {
    auto more = readRecipientsFile(params.RecipientsFile);
    if (!more) return Fail(more.error());
    all.insert(all.end(), more->begin(), more->end());
  }
  if (all.empty()) all = cfg.Backup.Recipients;
  std::vector<std::string> once;
  for (auto& r : all)
    if (std::find(once.begin(), once.end(), r) == once.end()) once.push_back(std::move(r));
  return once;
}

// Every table a restored appliance needs; each store's own initialiser
// makes a missing one in the copy, as the first command of its kind would.
Status initAllTables(sqlite3* db) {
  if (auto s = vdisk::initVdiskTables(db); !s) return s;
  if (auto s = vnas::initVnasTables(db); !s) return s;
  return audit::initAuditTables(db);
}

void runBackup(const vconfig::Config& cfg) {
  // The audit row and the output name the file wherever vopa was started.
  std::error_code ec;
  std::string path = std::filesystem::absolute(params.File, ec).lexically_normal().string();
  if (ec) path = params.File;
  // The recipients are looked at only for a file to write.
  Result<std::vector<std::string>> recipients = std::vector<std::string>{};
  if (!params.File.empty()) recipients = recipientsOf(cfg);
  const std::string refusal =
      params.File.empty() ? "File: 备份文件名不能为空" : recipients ? "" : recipients.error().text();
  const std::string encryptedTo =
      !recipients || recipients->empty() ? "" : fmt::format("（age 加密给 {}）", fmt::join(*recipients, ", "));

  // A copy taken while other commands go on: no appliance lock.
  Result<database::BackupResult> res;
  RunUnlocked(cfg, refusal, [&]() -> std::optional<Change> {
    return Change{
        .progress = "正在备份数据库...\n",
        .module = kRow.module,
        .category = kRow.category,
        .action = kRow.action,
        .target = path,
        .subject = fmt::format("备份数据库到[{}]{}", path, encryptedTo),
        .failure = "数据库备份失败",
        .apply =
            [&]() -> Status {
              res = database::Backup(cfg.DBPath(), path, initAllTables,
                                     {"tbl_volume", "tbl_host", "tbl_mapping", "tbl_user", "tbl_audit_log"},
                                     *recipients);
              if (!res) return Fail(res.error());
              return {};
            },
        .report =
            [&] {
              const auto& n = res->rows;
              const std::string protection =
                  res->encrypted
                      ? fmt::format("已用 age 加密给 {} 个接收者: {}\n", recipients->size(),
                                    fmt::join(*recipients, ", "))
                      : "警告: 备份文件未加密，其中全部数据密钥和 CHAP 密码都是明文；"
                        "请像密钥一样妥善保管，或用 -r 指定 age 接收者加密\n";
              out::Ok(fmt::format("数据库备份成功!\n备份文件: {}\n大小: {} 字节\n加密卷: {} 个, 主机: {} 个, "
                                  "映射: {} 个, 用户: {} 个\n{}",
                                  path, res->bytes, n.at("tbl_volume"), n.at("tbl_host"), n.at("tbl_mapping"),
                                  n.at("tbl_user"), protection),
                      {{"file", path},
                       {"bytes", res->bytes},
                       {"encrypted", res->encrypted},
                       {"recipients", *recipients},
                       {"rows",
                        {{"volumes", n.at("tbl_volume")},
                         {"hosts", n.at("tbl_host")},
                         {"mappings", n.at("tbl_mapping")},
                         {"users", n.at("tbl_user")},
                         {"audit_logs", n.at("tbl_audit_log")}}}});
              if (!res->encrypted) out::WarnInDocument("备份文件未加密，其中全部数据密钥和 CHAP 密码都是明文");
            },
    };
  });
}

void bindBackup(CLI::App* leaf, const vconfig::Config&) {
  leaf->add_option("-f,--file", params.File, "备份文件路径 (必填，文件不能已存在)")->required();
  leaf->add_option("-r,--recipient", params.Recipients, "age X25519 接收者公钥 (age1...)，可重复")
      ->allow_extra_args(false);
  leaf->add_option("-R,--recipients-file", params.RecipientsFile, "接收者文件：每行一个 age 接收者，# 开头为注释");
}

}  // namespace

const Handler kBackup{runBackup, bindBackup};

}  // namespace vopa::cmd
