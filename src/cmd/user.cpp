// `vopa user`: NAS users with safe boxes.
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vnas/vnas.h"

namespace vopa::cmd::user {
namespace {

// The audit wording, from the command table.
const AuditWording& kCreateRow = AuditOf("user create");
const AuditWording& kDeleteRow = AuditOf("user delete");
const AuditWording& kRestoreRow = AuditOf("user restore");
// Delete and restore reuse these two values from the create row and take just the action from
// their own rows, so the three changes carry the same module and category. The definitions must
// stay below kCreateRow, because variables in one file are initialized in the order they stand.
const char* const kModule = kCreateRow.module;
const char* const kCategory = kCreateRow.category;
// Factor between the GB of the options and output and the unit of vnas::User::BQuota. A quota of 5
// is stored as 5242880. The divisions back truncate, so a row holding 5767168 (5.5 GB) shows as 5.
constexpr int64_t kKiBPerGB = 1048576;

// Filled by the parser through the options bound in initCreateCmd, except that runCreate sets Pwd
// itself under --password-stdin. Quota is in GB here, not in the unit of the stored row.
struct CreateUserParams {
  std::string Name;
  std::string Pwd;
  int64_t Quota = 0;
};
struct DeleteUserParams {
  std::string Name;
};

// The parser writes into these objects after the init functions have returned, so they cannot be
// locals of those functions.
CreateUserParams createParams;
bool pwdStdin = false;
// Kept by initCreateCmd so that runCreate can tell whether -p was given. It is null until the
// create command is bound, so binding has to come before the run.
CLI::Option* pwdOption = nullptr;
DeleteUserParams deleteParams;
std::string restoreName;  // empty: every user

// ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character fall in none
// of the three, so both rules below refuse such names and passwords.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Rule "username": a value that is not a string, or is empty, fails, and one foreign character
// fails the whole name. Length is not judged here: "ab" passes this rule and is stopped by min=3
// in runCreate.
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
  // size() counts bytes, but the loop below accepts ASCII alone, so for an accepted password bytes
  // and characters are the same number. Lengths 8 and 32 both pass.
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
  // At least two of the four kinds must occur, and '@' counts as a kind of its own. "abcdefg1"
  // sets lower and digit and passes with 2; "abcdefgh" has only 1 and fails.
  return int(lower) + int(upper) + int(digit) + int(at) >= 2;
}

// The module's own validator, made once with its two rules.
utils::Validator& initValidator() {
  // The lambda runs once, on the first call, and registers both rules before the validator can be
  // seen by a caller. So validate() works whether or not kGroup's bind came first.
  static utils::Validator v = [] {
    utils::Validator x;
    x.RegisterValidation("username", validateUsername);
    x.RegisterValidation("pwd", validatePwd);
    return x;
  }();
  return v;
}

// The keys of the map are the rule names registered in initValidator, so a rule renamed there has
// to be renamed here too.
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

// Settles the password, validates the record, then hands RunChange a function that describes the
// change. The work sits in apply and the output in report; both refer to p and warnings by
// reference, so those must live until RunChange returns.
void runCreate(const vconfig::Config& cfg) {
  // -p is required unless the password comes on standard input; a missing
  // one is the parser's error, as for any required flag.
  if (!pwdStdin && pwdOption->count() == 0) throw CLI::RequiredError(pwdOption->get_name());
  if (pwdStdin) {
    // A failed read ends the command here, before RunChange is called, so no user has been
    // touched.
    auto pw = ReadSecretLine();
    if (!pw) {
      out::ReportError(pw.error());
      return;
    }
    // Goes into the same field that -p fills, so the checks below treat both sources alike.
    createParams.Pwd = std::move(*pw);
  }
  const CreateUserParams& p = createParams;
  // The upper bound on Quota also keeps the later conversion in range: the largest accepted value,
  // 1073741823, times 1048576 stays below 2^50 and fits int64_t.
  const std::string refusal = validate("CreateUserParams", {{"Name", p.Name, "required,username,min=3,max=50"},
                                                            {"Pwd", p.Pwd, "required,pwd,min=8,max=32"},
                                                            {"Quota", p.Quota, "required,gt=0,lt=1073741824"}});
  // Filled by apply and read by report; it is declared outside both because Status can carry an
  // error but not a list of warnings.
  vnas::Warnings warnings;
  RunChange<vnas::Manager>(
      cfg, "user create", refusal, vnas::NewVnasManager, "用户", [&](vnas::Manager& mgr) -> std::optional<Change> {
        return Change{
            .progress = "正在创建用户...\n",
            .module = kModule,
            .category = kCategory,
            .action = kCreateRow.action,
            .target = p.Name,
            .subject = fmt::format("创建用户[{}]", p.Name),
            .failure = "创建用户失败",
            .apply =
                [&]() -> Status {
                  vnas::User u;
                  u.Name = p.Name;
                  u.Password = p.Pwd;
                  u.BQuota = p.Quota * kKiBPerGB;
                  // The value that report and renderUsers show as enabled.
                  u.Status = 1;
                  auto st = mgr.CreateUser(std::move(u));
                  if (!st) return Fail(st.error());
                  warnings = std::move(*st);
                  return {};
                },
            .report =
                [&] {
                  // Created, but its numbers cannot be shown: the creation
                  // stands all the same.
                  if (auto created = mgr.GetUserByName(p.Name); !created) {
                    out::Warn(fmt::format("获取用户信息失败: {}", created.error().text()));
                    // Ends with success and the name alone, because the id and suid are known only
                    // from the row that could not be read.
                    out::Ok("", {{"name", p.Name}});
                  } else {
                    // The numbers come from the row read back: UID and SUID were not set in the
                    // record given to CreateUser.
                    out::Ok(fmt::format("用户创建成功!\n用户ID: {}\n用户名: {}\n系统用户ID: {}\n磁盘配额: {} GB\n",
                                        created->UID, created->Name, created->SUID, created->BQuota / kKiBPerGB),
                            {{"id", created->UID},
                             {"name", created->Name},
                             {"suid", created->SUID},
                             {"quota_gb", created->BQuota / kKiBPerGB},
                             {"enabled", created->Status == 1}});
                  }
                  // Steps that failed without failing the creation: the user
                  // exists but cannot use SMB. Printed last, where the
                  // operator looks.
                  for (const auto& w : warnings)
                    out::Warn(fmt::format("{}，用户 {} 无法通过 SMB 访问；请删除该用户 (vopa user delete -n {}) 后重新创建",
                                          w, p.Name, p.Name));
                },
        };
      });
}

// Looks the user up by name first, since DeleteUser takes a UID. The name has no length limits
// here, unlike in create, so a row with a shorter or longer name can still be addressed.
void runDelete(const vconfig::Config& cfg) {
  const DeleteUserParams& p = deleteParams;
  RunChange<vnas::Manager>(
      cfg, "user delete", validate("DeleteUserParams", {{"Name", p.Name, "required,username"}}), vnas::NewVnasManager,
      "用户", [&](vnas::Manager& mgr) -> std::optional<Change> {
        auto user = mgr.GetUserByName(p.Name);
        if (!user) {
          // The error is printed here, and nullopt tells RunChange that there is no change to
          // carry out.
          out::ReportError("获取用户信息失败", user.error());
          return std::nullopt;
        }
        // Both callbacks copy the UID, because user is a local of this lambda and is gone once the
        // Change has been returned.
        return Change{
            .progress = fmt::format("正在删除用户: {} (UID: {})\n", p.Name, user->UID),
            .module = kModule,
            .category = kCategory,
            .action = kDeleteRow.action,
            .target = p.Name,
            .subject = fmt::format("删除用户[{}]", p.Name),
            .failure = "删除用户失败",
            .apply = [&mgr, uid = user->UID] { return mgr.DeleteUser(uid); },
            .report = [&, uid = user->UID] { out::Ok("用户删除成功!\n", {{"id", uid}, {"name", p.Name}}); },
        };
      });
}

// After the system disk was replaced and the database restored: each
// user's Unix account, box directories and quota as the row knows them.
// Only what is missing is made, so the command may run again; a user that
// fails does not stop the others.
void runRestore(const vconfig::Config& cfg) {
  // Without a name there is nothing to validate: the empty string stands for all users, and
  // "required" would refuse it.
  const std::string refusal =
      restoreName.empty() ? "" : validate("RestoreUserParams", {{"Name", restoreName, "required,username"}});
  // Both lists are filled by apply and read afterwards by report and successDetail, so they live
  // outside the callbacks. They hold restored users only; failures are collected separately inside
  // apply.
  out::Json restored = out::Json::array();
  std::vector<std::string> lines;
  RunChange<vnas::Manager>(
      cfg, "user restore", refusal, vnas::NewVnasManager, "用户", [&](vnas::Manager& mgr) -> std::optional<Change> {
        // One user or all of them end up in the same vector, so apply needs a single loop. The
        // vector is then moved into apply, as this local does not outlive the lambda.
        std::vector<vnas::User> users;
        if (restoreName.empty()) {
          auto all = mgr.ListUsers();
          if (!all) {
            out::ReportError("查询用户列表失败", all.error());
            return std::nullopt;
          }
          users = std::move(*all);
        } else {
          auto one = mgr.GetUserByName(restoreName);
          if (!one) {
            out::ReportError("获取用户信息失败", one.error());
            return std::nullopt;
          }
          users.push_back(std::move(*one));
        }
        const std::string target = restoreName.empty() ? "全部用户" : restoreName;
        return Change{
            .progress = "正在恢复用户...\n",
            .module = kModule,
            .category = kCategory,
            .action = kRestoreRow.action,
            .target = target,
            .subject = fmt::format("恢复用户[{}]", target),
            .failure = "恢复用户失败",
            .apply =
                [&, users = std::move(users)]() -> Status {
                  std::vector<std::string> failed;
                  for (const auto& u : users) {
                    auto made = mgr.RestoreUser(u);
                    out::Json entry{{"name", u.Name}, {"suid", u.SUID}, {"quota_gb", u.BQuota / kKiBPerGB}};
                    if (!made) {
                      // Noted and passed over, so the remaining users still get their turn.
                      failed.push_back(fmt::format("{}: {}", u.Name, made.error().text()));
                      continue;
                    }
                    entry["made"] = *made;
                    restored.push_back(std::move(entry));
                    // An empty list from RestoreUser means nothing was missing and the user is
                    // reported as intact; otherwise the line names what was made.
                    lines.push_back(fmt::format("{} (系统用户ID {}, 配额 {} GB): {}", u.Name, u.SUID,
                                                u.BQuota / kKiBPerGB,
                                                made->empty() ? "完好" : fmt::format("已恢复 {}", fmt::join(*made, ", "))));
                  }
                  // One failure makes the whole change fail, yet the users already restored stay
                  // so. With three users and one failing, the message counts 1 failed and 2
                  // restored.
                  if (!failed.empty())
                    return Fail(verror::ErrUnknown.WrapMsg(fmt::format("{} 个用户未能恢复 ({}); 已恢复 {} 个",
                                                                       failed.size(), fmt::join(failed, "; "),
                                                                       restored.size())));
                  return {};
                },
            .report =
                [&] {
                  std::string text = fmt::format("用户恢复成功! 共 {} 个用户\n", restored.size());
                  for (const auto& l : lines) text += l + "\n";
                  text += "注意: Samba 账户的密码摘要不在 vopa 的数据库中；请同时从备份恢复 Samba 的 passdb.tdb 和 "
                          "secrets.tdb\n";
                  out::Ok(text, {{"users", restored}});
                },
            .successDetail = [&] { return fmt::format(" {}", fmt::join(lines, "; ")); },
        };
      });
}

// `user get`: neither the box key nor the password, both ways.
out::Rendered renderUsers(const std::vector<vnas::User>& users) {
  // Both forms are closures that refer to users without copying it, so the vector must outlive the
  // returned object.
  return {
      .text =
          [&users] {
            std::vector<std::vector<std::string>> rows;
            rows.reserve(users.size());
            for (const auto& u : users)
              rows.push_back({std::to_string(u.UID), u.Name, std::to_string(u.SUID),
                              std::to_string(u.BQuota / kKiBPerGB), u.Status == 1 ? "启用" : "禁用"});
            return TableText("用户列表", "没有找到用户", {"用户ID", "用户名", "系统用户ID", "磁盘配额(GB)", "状态"},
                             rows);
          },
      .json =
          [&users] {
            out::Json list = out::Json::array();
            for (const auto& u : users)
              list.push_back({{"id", u.UID},
                              {"name", u.Name},
                              {"suid", u.SUID},
                              {"quota_gb", u.BQuota / kKiBPerGB},
                              {"enabled", u.Status == 1}});
            return out::Json{{"users", std::move(list)}};
          },
  };
}

void runGet(const vconfig::Config& cfg) {
  using Users = std::vector<vnas::User>;
  RunListing<vnas::Manager, Users>(
      cfg, vnas::NewVnasManager, "用户", "正在查询用户列表...\n", "查询用户列表失败",
      [](vnas::Manager& mgr) { return mgr.ListUsers(); }, [](Users& users) { return renderUsers(users); });
}

void initCreateCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--name", createParams.Name, "用户名 (必填)")->required(), "user");
  // Not marked required, although its help says so: the parser would then refuse --password-stdin
  // on its own. runCreate makes that check instead.
  pwdOption = cmd->add_option("-p,--pwd", createParams.Pwd, "密码 (必填)");
  out::MarkSecret(pwdOption);
  // excludes makes the parser refuse both sources together, so the line read in runCreate cannot
  // silently replace a password given with -p.
  cmd->add_flag("--password-stdin", pwdStdin, "从标准输入读取密码, 代替 -p (推荐: 密码不出现在命令行上)")->excludes(pwdOption);
  out::NameParam(cmd->add_option("-q,--quota", createParams.Quota, "配额大小 (必填) 单位GB")->required(), "quota_gb");
}

void initDeleteCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--name", deleteParams.Name, "用户名 (必填)")->required(), "user");
}

}  // namespace

// Called for its effect alone: it builds the validator when the group is bound rather than at the
// first check.
const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) { (void)initValidator(); }};
const Handler kCreate{runCreate, [](CLI::App* c, const vconfig::Config&) { initCreateCmd(c); }};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
// No bind function, as the listing takes no options of its own.
const Handler kGet{runGet};
const Handler kRestore{runRestore, [](CLI::App* c, const vconfig::Config&) {
  out::NameParam(c->add_option("-n,--name", restoreName, "只恢复此用户"), "user");
}};

}  // namespace vopa::cmd::user
