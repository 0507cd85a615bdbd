// `vopa host`: iSCSI hosts and their CHAP credentials.
#include <re2/re2.h>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "utils/digest.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::host {
namespace {

constexpr const char* kModule = "磁盘加密";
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

void runCreate() {
  if (chapPasswordStdin) {
    auto pw = ReadSecretLine();
    if (!pw) {
      out::Fail(pw.error());
      return;
    }
    createParams.ChapPassword = std::move(*pw);
  }
  const CreateHostParams& p = createParams;
  std::string msg = validate("CreateHostParams", {{"Hostname", p.Hostname, "required,hostname,min=3,max=12"},
                                                  {"InitiatorName", p.InitiatorName, "required,initiatorname"},
                                                  {"ChapUsername", p.ChapUsername, "omitempty,chapusername"},
                                                  {"ChapPassword", p.ChapPassword, "omitempty,chappassword"}});
  if (Rejected(msg)) return;
  if (!p.ChapUsername.empty() && p.ChapPassword.empty() && Rejected("如果提供了CHAP认证账号，则必须提供CHAP认证密码"))
    return;
  if (!p.ChapPassword.empty() && p.ChapUsername.empty() && Rejected("如果提供了CHAP认证密码，则必须提供CHAP认证账号"))
    return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "主机");
  if (!mgr) return;
  ExclusiveRun run("host create");
  if (!run) return;
  out::Progress("正在创建主机...\n");

  const bool chap = !p.ChapUsername.empty();
  const std::string category = chap ? "CHAP认证" : "主机";
  const std::string action = chap ? "主机CHAP创建" : "主机创建";
  const std::string detail = chap ? fmt::format("创建主机[iqn={},chap-username={}]", p.InitiatorName, p.ChapUsername)
                                  : fmt::format("创建主机[iqn={}]", p.InitiatorName);

  auto st = mgr->CreateHost(p.Hostname, p.InitiatorName, p.ChapUsername, p.ChapPassword);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, category, action, p.Hostname, detail + fmt::format("失败！[{}]", err),
                            kFailure);
    out::Fail("创建主机失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, category, action, p.Hostname, detail + "成功！", kSuccess);
  std::string text = fmt::format("主机创建成功!\n主机名: {}\n主机标识(IQN): {}\n", p.Hostname, p.InitiatorName);
  text += chap ? fmt::format("CHAP认证账号: {}\nCHAP认证密码: ****\n", p.ChapUsername) : "CHAP认证: 未配置\n";
  out::Ok(text, {{"name", p.Hostname},
                 {"iqn", p.InitiatorName},
                 {"chap", chap},
                 {"chap_username", chap ? out::Json(p.ChapUsername) : out::Json(nullptr)}});
}

void runDelete() {
  const DeleteHostParams& p = deleteParams;
  std::string msg = validate("DeleteHostParams", {{"Hostname", p.Hostname, "required,hostname"}});
  if (Rejected(msg)) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "主机");
  if (!mgr) return;
  ExclusiveRun run("host delete");
  if (!run) return;
  auto host = mgr->getHost(p.Hostname);
  if (!host) {
    out::Fail("获取主机信息失败", host.error());
    return;
  }
  out::Progress("正在删除主机: {}\n", p.Hostname);
  auto st = mgr->RemoveHost(p.Hostname);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, "主机", "主机删除", p.Hostname,
                            fmt::format("删除主机[iqn={}]失败！[{}]", host->IQN, err), kFailure);
    out::Fail("删除主机失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, "主机", "主机删除", p.Hostname, fmt::format("删除主机[iqn={}]成功！", host->IQN),
                          kSuccess);
  out::Ok("主机删除成功!\n", {{"name", p.Hostname}, {"iqn", host->IQN}});
}

void runGet() {
  ScopedManager mgr(vdisk::NewVdiskManager(), "主机");
  if (!mgr) return;
  out::Progress("正在查询主机列表...\n");
  auto hosts = mgr->listHosts();
  if (!hosts) {
    out::Fail("查询主机列表失败", hosts.error());
    return;
  }
  if (out::IsJson()) {
    // Whether CHAP is set, never the password or a digest of it.
    out::Json list = out::Json::array();
    for (const auto& h : *hosts) {
      const bool chap = !h.ChapUsername.empty() && !h.ChapPassword.empty();
      list.push_back({{"name", h.Hostname},
                      {"iqn", h.IQN},
                      {"chap", chap},
                      {"chap_username", chap ? out::Json(h.ChapUsername) : out::Json(nullptr)}});
    }
    out::Ok("", {{"hosts", std::move(list)}});
    return;
  }
  if (hosts->empty()) {
    Print("没有找到主机\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(hosts->size());
  for (auto& h : *hosts) {
    const bool chap = !h.ChapUsername.empty() && !h.ChapPassword.empty();
    auto& row = rows.emplace_back();
    row.reserve(4);
    row.push_back(std::move(h.Hostname));
    row.push_back(std::move(h.IQN));
    row.push_back(chap ? std::move(h.ChapUsername) : "未配置");
    row.push_back(chap ? utils::Md5Hex(h.ChapPassword.view()) : "未配置");
  }
  Print("\n主机列表 (共 {} 个):\n", hosts->size());
  PrintRaw(utils::RenderTable({"主机名", "IQN", "CHAP账号", "CHAP密码"}, rows));
}

void runDeleteChap() {
  const UpdateHostParams& p = updateParams;
  std::string msg = validate("UpdateHostParams", {{"Hostname", p.Hostname, "required,hostname"}});
  if (Rejected(msg)) return;
  ScopedManager mgr(vdisk::NewVdiskManager(), "主机");
  if (!mgr) return;
  ExclusiveRun run("host deletechap");
  if (!run) return;
  out::Progress("正在删除主机CHAP认证信息: {}\n", p.Hostname);
  auto st = mgr->UpdateHost(p.Hostname);
  if (!st) {
    const std::string err = st.error().text();
    audit::RecordBestEffort("", kModule, "主机", "主机CHAP删除", p.Hostname,
                            fmt::format("删除主机CHAP[hostname={}]失败！[{}]", p.Hostname, err), kFailure);
    out::Fail("删除主机CHAP信息失败", st.error());
    return;
  }
  audit::RecordBestEffort("", kModule, "主机", "主机CHAP删除", p.Hostname,
                          fmt::format("删除主机CHAP[hostname={}]成功！", p.Hostname), kSuccess);
  out::Ok("删除主机CHAP信息成功!\n", {{"name", p.Hostname}});
}

void initCreateCmd(CLI::App* cmd) {
  cmd->add_option("-n,--hostname", createParams.Hostname, "主机名 (必填)")->required();
  cmd->add_option("-i,--initiatorname", createParams.InitiatorName, "主机标识 iSCSI InitiatorName (必填)")->required();
  cmd->add_option("-u,--chap-username", createParams.ChapUsername, "CHAP认证账号 (可选)");
  auto* pw = cmd->add_option("-p,--chap-password", createParams.ChapPassword, "CHAP认证密码 (可选)");
  out::MarkSecret(pw);
  cmd->add_flag("--password-stdin", chapPasswordStdin, "从标准输入读取CHAP认证密码 (推荐: 密码不出现在命令行上)")
      ->excludes(pw);
}

void initDeleteCmd(CLI::App* cmd) {
  cmd->add_option("-n,--hostname", deleteParams.Hostname, "主机名 (必填)")->required();
}

void initUpdateCmd(CLI::App* cmd) {
  cmd->add_option("-n,--hostname", updateParams.Hostname, "主机名 (必填)")->required();
}

}  // namespace

void Register(CLI::App* root) {
  (void)validator();
  CLI::App* group = AddGroup(root, "host", "主机管理模块", "主机管理模块，提供主机的创建、查询、更新、删除等操作");
  initCreateCmd(AddLeaf(group, "create", "创建新主机",
                        "创建一个新主机，需要提供主机名、主机标识(InitiatorName)、主机类型，CHAP认证(账号和密码)为可选项",
                        runCreate));
  initDeleteCmd(AddLeaf(group, "delete", "删除主机", "根据主机名删除指定主机", runDelete));
  AddLeaf(group, "get", "查看主机列表", "查看所有主机的列表信息", runGet);
  initUpdateCmd(AddLeaf(group, "deletechap", "删除主机CHAP信息", "删除指定主机CHAP认证信息(账号和密码)", runDeleteChap));
}

}  // namespace vopa::cmd::host
