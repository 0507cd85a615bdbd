// `vopa user`: NAS users with safe boxes.
#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vnas/vnas.h"

namespace vopa::cmd::user {
namespace {

constexpr const char* kModule = "文件加密";
constexpr const char* kCategory = "用户";
constexpr const char* kSuccess = "成功";
constexpr const char* kFailure = "失败";
constexpr int64_t kKiBPerGB = 1048576;

struct CreateUserParams {
  std::string Name;
  std::string Pwd;
  int64_t Quota = 0;
};
struct DeleteUserParams {
  std::string Name;
};

CreateUserParams createParams;
bool pwdStdin = false;
CLI::Option* pwdOption = nullptr;
DeleteUserParams deleteParams;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validateUsername(const utils::FieldValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr || s->empty()) return false;
  for (char c : *s)
    if (!isLower(c) && !isUpper(c) && !isDigit(c) && c != '_' && c != '-') return false;
  return true;
}

bool validatePwd(const utils::FieldValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return false;
  if (s->empty()) return true;  // emptiness is for "required" to judge
  if (s->size() < 8 || s->size() > 32) return false;
  bool lower = false, upper = false, digit = false, at = false;
  for (char c : *s) {
    if (isLower(c))
      lower = true;
    else if (isUpper(c))
      upper = true;
    else if (isDigit(c))
      digit = true;
    else if (c == '@')
      at = true;
    else
      return false;
  }
  return int(lower) + int(upper) + int(digit) + int(at) >= 2;
}

// The module's own validator, made once with its two rules.
utils::Validator& initValidator() {
  static utils::Validator v = [] {
    utils::Validator x;
    x.RegisterValidation("username", validateUsername);
    x.RegisterValidation("pwd", validatePwd);
    return x;
  }();
  return v;
}

std::string getCustomErrorMessage(const utils::FieldError& fe) {
  static const std::map<std::string, std::string> own = {
      {"pwd", "{}: 密码格式不正确，长度必须在8-32之间，只能包含@、大小写字母和数字，且必须包含至少两种字符类型的组合"},
      {"username", "{}: 用户名格式不正确，只能包含字母、数字、下划线和连字符"},
  };
  return utils::CommonErrorMessage(fe, own);
}

// The joined messages, or empty when the record passes.
std::string validate(const std::string& record, const std::vector<utils::Field>& fields) {
  return utils::FormatValidationError(initValidator().Struct(record, fields), getCustomErrorMessage);
}

void runCreate() {
  // -p is required unless the password comes on standard input; a missing
  // one is the parser's error, as for any required flag.
  if (!pwdStdin && pwdOption->count() == 0) throw CLI::RequiredError(pwdOption->get_name());
  if (pwdStdin) {
    auto pw = ReadSecretLine();
    if (!pw) {
      out::Fail(pw.error());
      return;
    }
    createParams.Pwd = std::move(*pw);
  }
  const CreateUserParams& p = createParams;
  const std::string msg = validate("CreateUserParams", {{"Name", p.Name, "required,username,min=3,max=50"},
                                                        {"Pwd", p.Pwd, "required,pwd,min=8,max=32"},
                                                        {"Quota", p.Quota, "required,gt=0,lt=1073741824"}});
  if (Rejected(msg)) return;
  ScopedManager mgr(vnas::NewVnasManager(), "用户");
  if (!mgr) return;
  ExclusiveRun run("user create");
  if (!run) return;

  vnas::User u;
  u.Name = p.Name;
  u.Password = p.Pwd;
  u.BQuota = p.Quota * kKiBPerGB;
  u.Status = 1;
  out::Progress("正在创建用户...\n");

  auto st = mgr->CreateUser(std::move(u));
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, kCategory, "用户创建", p.Name, fmt::format("创建用户[{}]失败！[{}]", p.Name, err),
                            kFailure);
    out::Fail("创建用户失败", st.error());
    return;
  }
  // Steps that failed without failing the creation: the user exists but
  // cannot use SMB. Printed last, where the operator looks.
  auto warn = [&] {
    for (const auto& w : *st)
      out::Warn(fmt::format("{}，用户 {} 无法通过 SMB 访问；请删除该用户 (vopa user delete -n {}) 后重新创建", w, p.Name,
                            p.Name));
  };
  auto created = mgr->GetUserByName(p.Name);
  if (!created) {
    // Created, but its numbers cannot be shown: the creation is audited all
    // the same, under the name it was stored with.
    audit::RecordBestEffort("", kModule, kCategory, "用户创建", p.Name, fmt::format("创建用户[{}]成功！", p.Name),
                            kSuccess);
    out::Warn(fmt::format("获取用户信息失败: {}", created.error().text()));
    out::Ok("", {{"name", p.Name}});
    warn();
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, "用户创建", p.Name, fmt::format("创建用户[{}]成功！", created->Name),
                          kSuccess);
  out::Ok(fmt::format("用户创建成功!\n用户ID: {}\n用户名: {}\n系统用户ID: {}\n磁盘配额: {} GB\n", created->UID,
                      created->Name, created->SUID, created->BQuota / kKiBPerGB),
          {{"id", created->UID},
           {"name", created->Name},
           {"suid", created->SUID},
           {"quota_gb", created->BQuota / kKiBPerGB}});
  warn();
}

void runDelete() {
  const DeleteUserParams& p = deleteParams;
  const std::string msg = validate("DeleteUserParams", {{"Name", p.Name, "required,username"}});
  if (Rejected(msg)) return;
  ScopedManager mgr(vnas::NewVnasManager(), "用户");
  if (!mgr) return;
  ExclusiveRun run("user delete");
  if (!run) return;
  auto user = mgr->GetUserByName(p.Name);
  if (!user) {
    out::Fail("获取用户信息失败", user.error());
    return;
  }
  out::Progress("正在删除用户: {} (UID: {})\n", p.Name, user->UID);
  auto st = mgr->DeleteUser(user->UID);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, kCategory, "用户删除", p.Name, fmt::format("删除用户[{}]失败！[{}]", p.Name, err),
                            kFailure);
    out::Fail("删除用户失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, kCategory, "用户删除", p.Name, fmt::format("删除用户[{}]成功！", p.Name), kSuccess);
  out::Ok("用户删除成功!\n", {{"id", user->UID}, {"name", p.Name}});
}

void runGet() {
  ScopedManager mgr(vnas::NewVnasManager(), "用户");
  if (!mgr) return;
  out::Progress("正在查询用户列表...\n");
  auto users = mgr->listUsers();
  if (!users) {
    out::Fail("查询用户列表失败", users.error());
    return;
  }
  if (out::IsJson()) {
    // Neither the box key nor the password.
    out::Json list = out::Json::array();
    for (const auto& u : *users)
      list.push_back({{"id", u.UID},
                      {"name", u.Name},
                      {"suid", u.SUID},
                      {"quota_gb", u.BQuota / kKiBPerGB},
                      {"enabled", u.Status == 1}});
    out::Ok("", {{"users", std::move(list)}});
    return;
  }
  if (users->empty()) {
    Print("没有找到用户\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(users->size());
  for (const auto& u : *users)
    rows.push_back({std::to_string(u.UID), u.Name, std::to_string(u.SUID), std::to_string(u.BQuota / kKiBPerGB),
                    u.Status == 1 ? "启用" : "禁用"});
  Print("\n用户列表 (共 {} 个):\n", users->size());
  PrintRaw(utils::RenderTable({"用户ID", "用户名", "系统用户ID", "磁盘配额(GB)", "状态"}, rows));
}

void initCreateCmd(CLI::App* cmd) {
  cmd->add_option("-n,--name", createParams.Name, "用户名 (必填)")->required();
  pwdOption = cmd->add_option("-p,--pwd", createParams.Pwd, "密码 (必填)");
  out::MarkSecret(pwdOption);
  cmd->add_flag("--password-stdin", pwdStdin, "从标准输入读取密码, 代替 -p (推荐: 密码不出现在命令行上)")->excludes(pwdOption);
  cmd->add_option("-q,--quota", createParams.Quota, "配额大小 (必填) 单位GB")->required();
}

void initDeleteCmd(CLI::App* cmd) { cmd->add_option("-n,--name", deleteParams.Name, "用户名 (必填)")->required(); }

}  // namespace

void Register(CLI::App* root) {
  (void)initValidator();
  CLI::App* group = AddGroup(root, "user", "用户管理模块", "用户管理模块，提供用户的查询、创建、删除操作");
  initCreateCmd(AddLeaf(group, "create", "创建新用户", "创建一个新用户，需要提供用户名、密码和配额信息", runCreate));
  initDeleteCmd(AddLeaf(group, "delete", "删除用户", "根据用户名删除指定用户", runDelete));
  AddLeaf(group, "get", "查看用户列表", "查看所有用户的列表信息", runGet);
}

}  // namespace vopa::cmd::user
