// `vopa host`: iSCSI hosts and their CHAP credentials.
#include <re2/re2.h>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/digest.h"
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
const char* const kModule = kCreateRow.module;
constexpr const char* kSuccess = "成功";
constexpr const char* kFailure = "失败";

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

CreateHostParams createParams;
bool chapPasswordStdin = false;
DeleteHostParams deleteParams;
UpdateHostParams updateParams;

constexpr size_t kMaxIQNBytes = 64;

bool validateHostname(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9._-]+$");
  return FullMatch(v, re);
}

bool validateInitiatorName(const utils::FieldValue& v) {
  static const RE2 re(R"(^iqn\.[0-9]{4}-(0[1-9]|1[0-2])(\.[A-Za-z]+)+\.[0-9A-Za-z-]+:[.\w-]+$)");
  const auto* s = std::get_if<std::string>(&v);
  // The kernel target refuses an iSCSI name with an underscore: refuse it
  // here, before any step runs.
  return s != nullptr && s->size() <= kMaxIQNBytes && RE2::FullMatch(*s, re) &&
         s->find('_') == std::string::npos;
}

bool hasLetterAndDigit(const std::string& s) {
  static const RE2 letter("[a-zA-Z]");
  static const RE2 digit("[0-9]");
  return RE2::PartialMatch(s, letter) && RE2::PartialMatch(s, digit);
}

bool validateChapUsername(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9]{3,128}$");
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return false;
  return s->empty() || (RE2::FullMatch(*s, re) && hasLetterAndDigit(*s));
}

bool validateChapPassword(const utils::FieldValue& v) {
  static const RE2 re("^[a-zA-Z0-9]{12,16}$");
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return false;
  return s->empty() || (RE2::FullMatch(*s, re) && hasLetterAndDigit(*s));
}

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

// A host as every document shows it: whether CHAP is set and the target its
// ACL is on, never the password or a digest of it.
out::Json hostJson(const vconfig::Config& cfg, const std::string& name, const std::string& iqn,
                   const std::string& chapUser, bool chap) {
  return {{"name", name},
          {"iqn", iqn},
          {"chap", chap},
          {"chap_username", chap ? out::Json(chapUser) : out::Json(nullptr)},
          {"target", chapUser.empty() ? cfg.ISCSI.TargetName : cfg.ISCSI.ChapTargetName}};
}
out::Json hostJson(const vconfig::Config& cfg, const vdisk::Host& h) {
  return hostJson(cfg, h.Hostname, h.IQN, h.ChapUsername, !h.ChapUsername.empty() && !h.ChapPassword.empty());
}

void runCreate(const vconfig::Config& cfg) {
  if (chapPasswordStdin) {
    auto pw = ReadSecretLine();
    if (!pw) {
      out::ReportError(pw.error());
      return;
    }
    createParams.ChapPassword = std::move(*pw);
  }
  const CreateHostParams& p = createParams;
  const std::string refusal = CreateRefusal(p.Hostname, p.InitiatorName, p.ChapUsername, p.ChapPassword);
  const bool chap = !p.ChapUsername.empty();
  RunChange<vdisk::Manager>(
      cfg, "host create", refusal, vdisk::NewVdiskManager, "主机", [&](vdisk::Manager& mgr) -> std::optional<Change> {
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
                  text += chap ? fmt::format("CHAP认证账号: {}\nCHAP认证密码: ****\n", p.ChapUsername)
                               : "CHAP认证: 未配置\n";
                  out::Ok(text, hostJson(cfg, p.Hostname, p.InitiatorName, p.ChapUsername, chap));
                },
        };
      });
}

void runDelete(const vconfig::Config& cfg) {
  const DeleteHostParams& p = deleteParams;
  RunChange<vdisk::Manager>(
      cfg, "host delete", validate("DeleteHostParams", {{"Hostname", p.Hostname, "required,hostname"}}),
      vdisk::NewVdiskManager, "主机", [&](vdisk::Manager& mgr) -> std::optional<Change> {
        auto host = mgr.GetHost(p.Hostname);
        if (!host) {
          out::ReportError("获取主机信息失败", host.error());
          return std::nullopt;
        }
        return Change{
            .progress = fmt::format("正在删除主机: {}\n", p.Hostname),
            .module = kModule,
            .category = kDeleteRow.category,
            .action = kDeleteRow.action,
            .target = p.Hostname,
            .subject = fmt::format("删除主机[iqn={}]", host->IQN),
            .failure = "删除主机失败",
            .apply = [&] { return mgr.RemoveHost(p.Hostname); },
            .report = [&, gone = hostJson(cfg, *host)] { out::Ok("主机删除成功!\n", gone); },
        };
      });
}

void runGet(const vconfig::Config& cfg) {
  using Hosts = std::vector<vdisk::Host>;
  RunListing<vdisk::Manager, Hosts>(
      cfg, vdisk::NewVdiskManager, "主机", "正在查询主机列表...\n", "查询主机列表失败",
      [](vdisk::Manager& mgr) { return mgr.ListHosts(); },
      [&cfg](Hosts& hosts) {
        if (out::IsJson()) {
          out::Json list = out::Json::array();
          for (const auto& h : hosts) list.push_back(hostJson(cfg, h));
          out::Ok("", {{"hosts", std::move(list)}});
          return;
        }
        std::vector<std::vector<std::string>> rows;
        rows.reserve(hosts.size());
        for (auto& h : hosts) {
          const bool chap = !h.ChapUsername.empty() && !h.ChapPassword.empty();
          auto& row = rows.emplace_back();
          row.reserve(4);
          row.push_back(std::move(h.Hostname));
          row.push_back(std::move(h.IQN));
          row.push_back(chap ? std::move(h.ChapUsername) : "未配置");
          row.push_back(chap ? utils::Md5Hex(h.ChapPassword.view()) : "未配置");
        }
        PrintTable("主机列表", "没有找到主机", {"主机名", "IQN", "CHAP账号", "CHAP密码"}, rows);
      });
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
                  if (!out::IsJson()) return out::Ok("删除主机CHAP信息成功!\n");
                  // The host as it is now, without its CHAP.
                  auto now = mgr.GetHost(p.Hostname);
                  out::Ok("删除主机CHAP信息成功!\n", now ? hostJson(cfg, *now) : out::Json{{"name", p.Hostname}});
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
  cmd->add_flag("--password-stdin", chapPasswordStdin, "从标准输入读取CHAP认证密码 (推荐: 密码不出现在命令行上)")
      ->excludes(pw);
}

void initDeleteCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--hostname", deleteParams.Hostname, "主机名 (必填)")->required(), "host");
}

void initUpdateCmd(CLI::App* cmd) {
  out::NameParam(cmd->add_option("-n,--hostname", updateParams.Hostname, "主机名 (必填)")->required(), "host");
}

}  // namespace

std::string CreateRefusal(const std::string& name, const std::string& iqn, const std::string& chapUser,
                          const std::string& chapPassword, bool passwordLater) {
  std::string refusal = validate("CreateHostParams", {{"Hostname", name, "required,hostname,min=3,max=12"},
                                                      {"InitiatorName", iqn, "required,initiatorname"},
                                                      {"ChapUsername", chapUser, "omitempty,chapusername"},
                                                      {"ChapPassword", chapPassword, "omitempty,chappassword"}});
  if (refusal.empty() && !chapUser.empty() && chapPassword.empty() && !passwordLater)
    refusal = "如果提供了CHAP认证账号，则必须提供CHAP认证密码";
  if (refusal.empty() && !chapPassword.empty() && chapUser.empty())
    refusal = "如果提供了CHAP认证密码，则必须提供CHAP认证账号";
  return refusal;
}

const Handler kGroup{.bind = [](CLI::App*, const vconfig::Config&) { (void)validator(); }};
const Handler kCreate{runCreate, [](CLI::App* c, const vconfig::Config&) { initCreateCmd(c); }};
const Handler kDelete{runDelete, [](CLI::App* c, const vconfig::Config&) { initDeleteCmd(c); }};
const Handler kGet{runGet};
const Handler kDeleteChap{runDeleteChap, [](CLI::App* c, const vconfig::Config&) { initUpdateCmd(c); }};

}  // namespace vopa::cmd::host
