/*
 * Holds the table of commands and audit wordings as compile-time data and answers lookups on it.
 * The wordings are built first, then grouped into one array per command, and each table entry
 * views its array through a span, so nothing is copied or allocated. A lookup by path scans the
 * table and hands back a pointer or reference into it, valid for the life of the process. The
 * audit document is produced from the same entries, so it cannot differ from the wording that
 * handlers fetch here.
 */
#include "cmd/commands.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vopa::cmd {
namespace {

// A row's wording as written at another time: apply writes the single
// commands' rows for each object it changes.
constexpr AuditWording as(AuditWording w, When when, const char* note) {
  // The parameter is a copy, so the shared constant keeps its own values. For example,
  // kHostCreateChap stays When::Always with the note "with CHAP" while the apply row made from it
  // becomes When::PerItem with the new note. Only the pointer to the note is stored, so the text
  // must have static storage, as a literal has.
  w.when = when;
  w.note = note;
  return w;
}

// These seven are named because two commands use each of them: the single command's array and,
// through as(), the apply array. A change of wording here therefore changes both.
constexpr AuditWording kVolumeCreate{"磁盘加密", "加密卷", "加密卷创建", When::Always};
constexpr AuditWording kVolumeDelete{"磁盘加密", "加密卷", "加密卷删除", When::Always};
constexpr AuditWording kHostCreate{"磁盘加密", "主机", "主机创建", When::Always, "without CHAP"};
constexpr AuditWording kHostCreateChap{"磁盘加密", "CHAP认证", "主机CHAP创建", When::Always, "with CHAP"};
constexpr AuditWording kHostDelete{"磁盘加密", "主机", "主机删除", When::Always};
constexpr AuditWording kMapCreate{"磁盘加密", "映射", "映射创建", When::Always};
constexpr AuditWording kMapDelete{"磁盘加密", "映射", "映射删除", When::Always};

// The position in each of these arrays is the index given to AuditOf. In hostCreate, 0 is the row
// without CHAP and 1 the row with it, so reordering would silently swap the wordings; new rows
// belong at the end.
constexpr AuditWording volumeCreate[] = {kVolumeCreate};
constexpr AuditWording volumeDelete[] = {kVolumeDelete};
// host create: the wording follows whether CHAP is given.
constexpr AuditWording hostCreate[] = {kHostCreate, kHostCreateChap};
constexpr AuditWording hostDelete[] = {kHostDelete};
constexpr AuditWording hostDeleteChap[] = {{"磁盘加密", "主机", "主机CHAP删除", When::Always}};
constexpr AuditWording mapCreate[] = {kMapCreate};
constexpr AuditWording mapDelete[] = {kMapDelete};
constexpr AuditWording userCreate[] = {{"文件加密", "用户", "用户创建", When::Always}};
constexpr AuditWording userDelete[] = {{"文件加密", "用户", "用户删除", When::Always}};
constexpr AuditWording userRestore[] = {{"文件加密", "用户", "用户恢复", When::Always}};
// apply: one row when it fails (nothing changed); after a success, each
// object's row as the single command words it, all in one transaction.
constexpr AuditWording apply[] = {
    {"磁盘加密", "配置应用", "应用配置", When::Failure},
    as(kVolumeCreate, When::PerItem, "each volume made"),
    as(kVolumeDelete, When::PerItem, "each volume removed"),
    as(kHostCreate, When::PerItem, "each host made without CHAP"),
    as(kHostCreateChap, When::PerItem, "each host made with CHAP"),
    as(kHostDelete, When::PerItem, "each host removed"),
    as(kMapCreate, When::PerItem, "each mapping made"),
    as(kMapDelete, When::PerItem, "each mapping removed"),
};
constexpr AuditWording backup[] = {{"系统管理", "数据库", "数据库备份", When::Always}};
// rebuild: a rebuild that reaches its end writes no row of its own (failed
// items included); one that stops writes one. --dry-run writes none.
constexpr AuditWording rebuild[] = {
    {"磁盘加密", "重建", "重建配置", When::Stop},
    {"磁盘加密", "重建", "保存密钥表", When::PerItem, "each device it removed, naming where its table was kept"},
};

// An empty span: AuditOf aborts for such a command even at index 0, and the Markdown table gets no
// line for it.
constexpr std::span<const AuditWording> none;

// The order is the tree's: CLI11 keeps it, and the completion script lists
// its nodes so.
constexpr CommandEntry kCommands[] = {
    {"apply", "按配置文件应用加密卷、主机和映射",
     "按配置文件 (YAML 或 JSON) 使加密卷、主机和映射成为文件所写的样子：先比较，再一次性应用，"
     "任何一步失败都撤销本次的全部更改；文件中没有的对象默认保留",
     Runner::Apply, apply, &kApply},
    {"backup", "备份数据库",
     "在线备份数据库（含全部数据密钥）到新文件，文件权限 0600，不覆盖已有文件；备份经完整性检查后才报告成功。"
     "给出 age 接收者（-r、-R 或配置项 backup.recipients）时，备份只在内存中生成并检查，"
     "由 age 加密后写入（用 age -d -i 私钥文件 解密）；否则为明文副本",
     Runner::Unlocked, backup, &kBackup},
    {"export", "导出当前配置", "以 vopa apply 的文件格式 (YAML) 输出当前的加密卷、主机和映射，不含密钥和密码",
     Runner::Listing, none, &kExport},
    {"host", "主机管理模块", "主机管理模块，提供主机的创建、查询、更新、删除等操作", Runner::Group, none,
     &host::kGroup},
    {"host create", "创建新主机",
     "创建一个新主机，需要提供主机名、主机标识(InitiatorName)、主机类型，CHAP认证(账号和密码)为可选项",
     Runner::Change, hostCreate, &host::kCreate},
    {"host delete", "删除主机", "根据主机名删除指定主机", Runner::Change, hostDelete, &host::kDelete},
    {"host get", "查看主机列表", "查看所有主机的列表信息", Runner::Listing, none, &host::kGet},
    {"host deletechap", "删除主机CHAP信息", "删除指定主机CHAP认证信息(账号和密码)", Runner::Change, hostDeleteChap,
     &host::kDeleteChap},
    {"log", "审计日志模块", "审计日志模块，提供审计日志的查询与展示（支持筛选与分页）", Runner::Group, none, nullptr},
    {"log get", "查询审计日志", "查询审计日志，支持条件过滤与分页", Runner::ReadOnly, none, &log::kGet},
    {"map", "主机与加密卷映射管理模块", "主机与加密卷映射管理模块，提供映射关系的创建、删除、查询等操作",
     Runner::Group, none, &mapping::kGroup},
    {"map create", "创建主机与加密卷映射",
     "创建主机与加密卷映射关系：一块磁盘只能被一个主机映射，一个主机可以映射多块磁盘", Runner::Change, mapCreate,
     &mapping::kCreate},
    {"map delete", "删除主机与加密卷映射", "根据加密卷名删除该卷与主机的映射关系", Runner::Change, mapDelete,
     &mapping::kDelete},
    {"map get", "查看映射列表", "查看映射列表；可选按主机或加密卷过滤", Runner::Listing, none, &mapping::kGet},
    {"rebuild", "重建 targetcli 配置", "在 targetcli 配置丢失的场景下，根据数据库重新建立加密卷、主机、映射",
     Runner::Sweep, rebuild, &kRebuild},
    {"user", "用户管理模块", "用户管理模块，提供用户的查询、创建、删除操作", Runner::Group, none, &user::kGroup},
    {"user create", "创建新用户", "创建一个新用户，需要提供用户名、密码和配额信息", Runner::Change, userCreate,
     &user::kCreate},
    {"user delete", "删除用户", "根据用户名删除指定用户", Runner::Change, userDelete, &user::kDelete},
    {"user get", "查看用户列表", "查看所有用户的列表信息", Runner::Listing, none, &user::kGet},
    {"user restore", "按数据库恢复用户的系统账户、目录和配额",
     "重装系统并恢复数据库后，按数据库为每个用户（或 -n 指定的用户）补建系统账户和组、"
     "保险箱目录与链接，并重新设置配额；已有的目录及其内容保持不变，可重复执行。"
     "Samba 账户不在此列：请从备份恢复 Samba 的 passdb.tdb 和 secrets.tdb",
     Runner::Change, userRestore, &user::kRestore},
    {"volume", "加密卷管理模块", "加密卷管理模块，提供加密卷的创建、查询、更新、删除等操作", Runner::Group, none,
     &volume::kGroup},
    {"volume create", "创建新加密卷", "创建一个新加密卷，需要提供加密卷名和物理卷", Runner::Change, volumeCreate,
     &volume::kCreate},
    {"volume delete", "删除加密卷", "根据加密卷名删除指定加密卷", Runner::Change, volumeDelete, &volume::kDelete},
    {"volume get", "查看加密卷列表", "查看所有加密卷的列表信息", Runner::Listing, none, &volume::kGet},
    // Hidden: for packagers, not appliance operations.
    {"completion", "generate the bash completion script", "", Runner::Generator, none, nullptr},
    {"completion bash", "bash completion script", "", Runner::Generator, none, &kBashCompletion},
    {"manpage", "generate the manual page vopa(8)", "", Runner::Generator, none, &kManPage},
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new When value. PerItem leaves the switch and takes the final return, which also satisfies the
// compiler that every path returns.
const char* whenText(When w) {
  switch (w) {
    case When::Failure: return "failure";
    case When::Always: return "success, failure";
    case When::Stop: return "stop";
    case When::PerItem: break;
  }
  return "per object";
}

}  // namespace

std::span<const CommandEntry> Commands() { return kCommands; }

// Compares whole paths by content: "volume" finds the group, "volume create" the leaf, and a
// partial word finds nothing. The entry found may still have a null handler, as "log" and
// "completion" do.
const CommandEntry* FindCommand(std::string_view path) {
  for (const CommandEntry& c : kCommands)
    if (path == c.path) return &c;
  return nullptr;
}

// Usable while other files' globals are being initialised, as backup.cpp does for kRow: the table
// is constexpr and so exists before any dynamic initialisation. A wrong path or index then ends
// the process at start-up, before any command runs. The reference may be kept, since it points
// into static data.
const AuditWording& AuditOf(std::string_view path, size_t i) {
  const CommandEntry* c = FindCommand(path);
  // The null test must come first, because the second test dereferences c.
  if (c == nullptr || i >= c->audit.size()) {
    // A string_view need not end in a null byte, so the length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "vopa: no audit wording %zu for \"%.*s\"\n", i, static_cast<int>(path.size()), path.data());
    std::abort();
  }
  return c->audit[i];
}

// One line per wording, not per command: "host create" gives two lines and "apply" eight. Texts go
// in unescaped, so a "|" in a wording or note would split its cell.
std::string AuditTableMarkdown() {
  std::string t = "| command | module | category | action | written on | note |\n|---|---|---|---|---|---|\n";
  for (const CommandEntry& c : kCommands)
    for (const AuditWording& w : c.audit)
      t += fmt::format("| `vopa {}` | {} | {} | {} | {} | {} |\n", c.path, w.module, w.category, w.action,
                       whenText(w.when), w.note);
  return t;
}

}  // namespace vopa::cmd
