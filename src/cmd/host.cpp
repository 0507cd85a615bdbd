// `vopa host`: iSCSI hosts and their CHAP credentials.
#include <re2/re2.h>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "cmd/render.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::host {
namespace {

// The audit wording, from the command table: host create's follows
// whether CHAP is given.
const AuditWording& kCreateRow = AuditOf("host create", 0);
const AuditWording& kCreateChapRow = AuditOf("host create", 1);
const AuditWording& kDeleteRow = AuditOf("host delete");
const AuditWording& kDeleteChapRow = AuditOf("host deletechap");
// Read through kCreateRow at start-up, so it must stay below that reference: the variables of one
// file are initialised from top to bottom. The delete and deletechap rows are written with this
// same module name.
const char* const kModule = kCreateRow.module;

struct CreateHostParams {
  std::string Hostname;
  std::string InitiatorName;
  std::string ChapUsername;
  std::string ChapPassword;
};
struct DeleteHostParams {
  std::string Hostname;
};
struct UpdateHostParams {
  std::string Hostname;
};

// CLI11 writes the parsed options straight into these records through the references that the init
// functions below bind. They therefore live at file scope, where they outlast both the binding and
// the parsing, and each run function reads them only when its command runs.
CreateHostParams createParams;
bool chapPasswordStdin = false;
DeleteHostParams deleteParams;
UpdateHostParams updateParams;

// Counted in bytes, which here equal characters, since the pattern it is used with admits ASCII
// only.
constexpr size_t kMaxIQNBytes = 64;

// Checks the characters only: "node-01.a" passes, "node 1" and an empty name do not. The length of
// 3 to 12 is a separate rule that CreateRefusal adds, so delete and deletechap also take a name
// outside that range.
bool validateHostname(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9._-]+$");
  return FullMatch(v, re);
}

bool validateInitiatorName(const utils::FieldValue& v) {
  // After the date come at least two dotted labels, and only the last of them may hold digits or
  // hyphens. So "iqn.2024-05.com.example:disk-1" passes, while "iqn.2024-05.com:disk-1" fails for
  // its single label and "iqn.2024-13.com.example:disk-1" for its month. The \w after the colon
  // would let an underscore through, hence the separate search for one below.
  static const RE2 re(R"(^iqn\.[0-9]{4}-(0[1-9]|1[0-2])(\.[A-Za-z]+)+\.[0-9A-Za-z-]+:[.\w-]+$)");
  const auto* s = std::get_if<std::string>(&v);
  // The kernel target refuses an iSCSI name with an underscore: refuse it
  // here, before any step runs.
  return s != nullptr && s->size() <= kMaxIQNBytes && RE2::FullMatch(*s, re) &&
         s->find('_') == std::string::npos;
}

// Two searches anywhere in the string, because RE2 has no look-ahead with which one pattern could
// ask for both. Callers have already matched the whole string against their allowed characters.
bool hasLetterAndDigit(const std::string& s) {
  static const RE2 letter("[a-zA-Z]");
  static const RE2 digit("[0-9]");
  return RE2::PartialMatch(s, letter) && RE2::PartialMatch(s, digit);
}

// An empty name passes, as CHAP is optional; whether it may be empty beside a given password is
// settled in CreateRefusal. "user1" passes, "username" fails for want of a digit, and "u1" is too
// short.
bool validateChapUsername(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9]{3,128}$");
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return false;
  return s->empty() || (RE2::FullMatch(*s, re) && hasLetterAndDigit(*s));
}

// As for the user name, empty passes here and the pairing is checked in CreateRefusal. Eleven
// characters are refused, and so are twelve letters without a digit.
bool validateChapPassword(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9]{12,16}$");
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return false;
  return s->empty() || (RE2::FullMatch(*s, re) && hasLetterAndDigit(*s));
}

// Built on the first call and shared from then on. The names registered here are the ones the rule
// strings such as "required,hostname" refer to, and they are also the keys of the wording table
// below, so a renamed rule must change in all three places.
utils::Validator& validator() {
  static utils::Validator v = [] {
    utils::Validator x;
    x.RegisterValidation("hostname", validateHostname);
    x.RegisterValidation("initiatorname", validateInitiatorName);
    x.RegisterValidation("chapusername", validateChapUsername);
    x.RegisterValidation("chappassword", validateChapPassword);
    return x;
  }();
  return v;
}

std::string getCustomErrorMessage(const utils::FieldError& fe) {
  // Only the four rules registered above have a wording here; built-in ones such as required, min
  // and max have no entry and are left to CommonErrorMessage.
  static const std::map<std::string, std::string> own = {
      {"hostname", "{}: 主机名格式不正确，只能包含字母、数字、点、下划线和连字符"},
      {"chappassword", "{}: CHAP口令格式不正确，长度为12-16位，必须同时包含数字和字母，只能包含字母和数字"},
      {"chapusername", "{}: CHAP用户名格式不正确，长度为3-128位，必须同时包含数字和字母，只能包含字母和数字"},
      {"initiatorname",
       "{}: InitiatorName格式不正确，长度小于等于64,必须是有效的iSCSI IQN格式（iqn.yyyy-mm.naming-authority:unique "
       "name）"},
  };
  return utils::CommonErrorMessage(fe, own);
}

// The joined messages, or empty when the record passes.
std::string validate(const std::string& record, const std::vector<utils::Field>& fields) {
  return utils::FormatValidationError(validator().Struct(record, fields), getCustomErrorMessage);
}

void runCreate(const vconfig::Config& cfg) {
  // Read before CreateRefusal, whose length and pairing checks need the value, and before
  // RunChange, so that waiting for someone to type never holds the appliance lock. A failed read
  // ends the command with nothing opened and no audit row written.
  if (chapPasswordStdin) {
    auto pw = ReadSecretLine();
    if (!pw) {
      out::ReportError(pw.error());
      return;
    }
    // From here on a password from standard input and one from the option take the same path.
    createParams.ChapPassword = std::move(*pw);
  }
  const CreateHostParams& p = createParams;
  const std::string refusal = CreateRefusal(p.Hostname, p.InitiatorName, p.ChapUsername, p.ChapPassword);
  // The user name alone decides: CreateRefusal turns away a password that comes without one, so a
  // change that gets as far as the plan cannot carry a password while chap is false.
  const bool chap = !p.ChapUsername.empty();
  RunChange<vdisk::Manager>(
      cfg, "host create", refusal, vdisk::NewVdiskManager, "主机", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // The callbacks hold p, chap and mgr by reference. That works because RunChange applies
        // the change before it returns, while the manager is open and this function's locals still
        // exist.
        return Change{
            .progress = "正在创建主机...\n",
            .module = kModule,
            .category = chap ? kCreateChapRow.category : kCreateRow.category,
            .action = chap ? kCreateChapRow.action : kCreateRow.action,
            .target = p.Hostname,
            .subject = chap ? fmt::format("创建主机[iqn={},chap-username={}]", p.InitiatorName, p.ChapUsername)
                            : fmt::format("创建主机[iqn={}]", p.InitiatorName),
            .failure = "创建主机失败",
            .apply = [&] { return mgr.CreateHost(p.Hostname, p.InitiatorName, p.ChapUsername, p.ChapPassword); },
            .report =
                [&] {
                  std::string text =
                      fmt::format("主机创建成功!\n主机名: {}\n主机标识(IQN): {}\n", p.Hostname, p.InitiatorName);
                  // The password is shown as asterisks whatever its length, and the audit subject
                  // above names only the user.
                  text += chap ? fmt::format("CHAP认证账号: {}\nCHAP认证密码: ****\n", p.ChapUsername)
                               : "CHAP认证: 未配置\n";
                  // Put together from the accepted options instead of being read back, so
                  // reporting a finished creation needs no further look-up that could fail. Target
                  // is not an option; HostTarget derives it from the configuration and the CHAP
                  // user name.
                  vdisk::HostRecord made;
                  made.Hostname = p.Hostname;
                  made.IQN = p.InitiatorName;
                  made.ChapUsername = p.ChapUsername;
                  made.ChapPassword = p.ChapPassword;
                  made.Target = vdisk::HostTarget(cfg, p.ChapUsername);
                  out::Ok(text, render::Host(made));
                },
        };
      });
}

void runDelete(const vconfig::Config& cfg) {
  const DeleteHostParams& p = deleteParams;
  RunChange<vdisk::Manager>(
      cfg, "host delete", validate("DeleteHostParams", {{"Hostname", p.Hostname, "required,hostname"}}),
      vdisk::NewVdiskManager, "主机", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        // Looked up before the removal, because the audit row needs the IQN and the report shows
        // the host that went. The plan runs under the appliance lock, so no other command that
        // takes the lock can change the record in between. When the look-up fails it is reported
        // here, and the empty return makes RunChange apply nothing and write no row.
        auto host = mgr.GetHostRecord(p.Hostname);
        if (!host) {
          out::ReportError("获取主机信息失败", host.error());
          return std::nullopt;
        }
        // The subject and gone are both worked out now, as values: host is a local of the plan and
        // no longer exists when apply and report run.
        return Change{
            .progress = fmt::format("正在删除主机: {}\n", p.Hostname),
            .module = kModule,
            .category = kDeleteRow.category,
            .action = kDeleteRow.action,
            .target = p.Hostname,
            .subject = fmt::format("删除主机[iqn={}]", host->IQN),
            .failure = "删除主机失败",
            .apply = [&] { return mgr.RemoveHost(p.Hostname); },
            .report = [&, gone = render::Host(*host)] { out::Ok("主机删除成功!\n", gone); },
        };
      });
}

void runGet(const vconfig::Config& cfg) {
  using Hosts = std::vector<vdisk::HostRecord>;
  // A listing goes without the appliance lock and leaves no audit row, so it also works while a
  // change is running.
  RunListing<vdisk::Manager, Hosts>(
      cfg, vdisk::NewVdiskManager, "主机", "正在查询主机列表...\n", "查询主机列表失败",
      [](vdisk::Manager& mgr) { return mgr.ListHostRecords(); }, [](Hosts& hosts) { return render::Hosts(hosts); });
}

void runDeleteChap(const vconfig::Config& cfg) {
  const UpdateHostParams& p = updateParams;
  RunChange<vdisk::Manager>(
      cfg, "host deletechap", validate("UpdateHostParams", {{"Hostname", p.Hostname, "required,hostname"}}),
      vdisk::NewVdiskManager, "主机", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        return Change{
            .progress = fmt::format("正在删除主机CHAP认证信息: {}\n", p.Hostname),
            .module = kModule,
            .category = kDeleteChapRow.category,
            .action = kDeleteChapRow.action,
            .target = p.Hostname,
            .subject = fmt::format("删除主机CHAP[hostname={}]", p.Hostname),
            .failure = "删除主机CHAP信息失败",
            .apply = [&] { return mgr.DeleteChap(p.Hostname); },
            .report =
                [&] {
                  // The look-up sits inside the json callable, so it is made only if that form is
                  // asked for. The manager is still open then, since report runs within RunChange.
                  out::Ok({.text = [] { return std::string("删除主机CHAP信息成功!\n"); },
                           .json =
                               [&] {
                                 // The host as it is now, without its CHAP.
                                 auto now = mgr.GetHostRecord(p.Hostname);
                                 // The CHAP data is already removed and the audit row written, so
                                 // a failed read here does not turn the success into an error: the
                                 // document then carries just the name.
                                 return now ? render::Host(*now) : out::Json{{"name", p.Hostname}};
                               }});
                },
        };
      });
}

void initCreateCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--hostname", createParams.Hostname, "主机名 (必填)")->required(), "host");
  out::NameParam(
      cmd->add_option("-i,--initiatorname", createParams.InitiatorName, "主机标识 iSCSI InitiatorName (必填)")->required(),
      "iqn");
  cmd->add_option("-u,--chap-username", createParams.ChapUsername, "CHAP认证账号 (可选)");
  auto* pw = cmd->add_option("-p,--chap-password", createParams.ChapPassword, "CHAP认证密码 (可选)");
  out::MarkSecret(pw);
  // CLI11 refuses the command line when both this flag and the password option are given, so
  // runCreate cannot silently overwrite a password given as an option.
  cmd->add_flag("--password-stdin", chapPasswordStdin, "从标准输入读取CHAP认证密码 (推荐: 密码不出现在命令行上)")
      ->excludes(pw);
}

void initDeleteCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--hostname", deleteParams.Hostname, "主机名 (必填)")->required(), "host");
}

// Binds the options of deletechap, which is the command that reads updateParams.
void initUpdateCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--hostname", updateParams.Hostname, "主机名 (必填)")->required(), "host");
}

}  // namespace

std::string CreateRefusal(const std::string& name, const std::string& iqn, const std::string& chapUser,
                          const std::string& chapPassword, bool passwordLater) {
  // The field rules come first, and the pairing checks below run only when these leave the refusal
  // empty, so a malformed field is never reported together with a missing one. A two-letter host
  // name is refused by min=3 even though its characters are allowed.
  std::string refusal = validate("CreateHostParams", {{"Hostname", name, "required,hostname,min=3,max=12"},
                                                      {"InitiatorName", iqn, "required,initiatorname"},
                                                      {"ChapUsername", chapUser, "omitempty,chapusername"},
                                                      {"ChapPassword", chapPassword, "omitempty,chappassword"}});
  // passwordLater lifts this check alone: user "admin1" without a password is refused when it is
  // false and passes when it is true. The check after it needs a non-empty password, so the two
  // cannot both apply.
  if (refusal.empty() && !chapUser.empty() && chapPassword.empty() && !passwordLater)
    refusal = "如果提供了CHAP认证账号，则必须提供CHAP认证密码";
  if (refusal.empty() && !chapPassword.empty() && chapUser.empty())
    refusal = "如果提供了CHAP认证密码，则必须提供CHAP认证账号";
  return refusal;
}

// Binding the group builds the validator, so the rules are already registered before a host
// command checks its record.
const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) { (void)validator(); }};
const Handler kCreate{runCreate, [](CLI::App* c, const vconfig::Config&) { initCreateCmd(c); }};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
// No bind function, as the listing takes no options.
const Handler kGet{runGet};
const Handler kDeleteChap{runDeleteChap, [](CLI::App* c, const vconfig::Config&) { initUpdateCmd(c); }};

}  // namespace vopa::cmd::host
