// `vopa apply -f FILE`: the appliance's whole desired state in one command,
// previewed with --dry-run, applied all or nothing. `vopa export`: the
// current state in the same form, so that export then apply changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/handler.h"
#include "cmd/output.h"
#include "vconfig/config.h"
#include "vdisk/apply.h"
#include "vdisk/desired.h"
#include "vdisk/keyfile.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd {
namespace {

using A = vdisk::ApplyChange::Action;
using verror::Kind;

// The audit wording, from the command table: a failure's row, and each
// object's row as the command that makes or removes it alone words it.
const AuditWording& kFailureRow = AuditOf("apply");
// A desired state is text a person writes; anything larger is a mistake.
constexpr size_t kMaxFile = size_t{16} << 20;

// bindApply ties the command-line options to these fields and runApply reads them later, so the
// object has to outlive the binding call.
struct ApplyParams {
  std::string file;
  std::string secrets;
  bool dryRun = false;
  bool prune = false;
  bool pruneVolumes = false;
} params;

// Tags a problem with the user's input as Kind::Invalid, whether the file could not be read or its
// values were refused.
Error invalid(std::string text) { return verror::ErrParam.WrapMsg(std::move(text)).As(Kind::Invalid); }

// Standard input whole, at most `limit` bytes, into `sink`.
template <class Sink>
Status readAll(int fd, size_t limit, Sink&& sink) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailText(fmt::format("读取失败: {}", std::strerror(errno)));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // Tested before the chunk is passed on, so the sink never receives more than `limit` bytes.
    // Exactly `limit` bytes are still accepted.
    if (total > limit) {
      utils::Wipe(buf, sizeof buf);
      return Fail(invalid(fmt::format("超过 {} 字节", limit)));
    }
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  // readSecrets reads through this function too, so the buffer may still hold passwords.
  utils::Wipe(buf, sizeof buf);
  return {};
}

// A path of "-" means standard input. Both ways use the same size limit, and each error is wrapped
// again to say which source failed.
Result<std::string> readFile(const std::string& path) {
  std::string text;
  auto append = [&](std::string_view s) { text.append(s); };
  if (path == "-") {
    if (auto st = readAll(0, kMaxFile, append); !st) return Fail(invalid("读取标准输入失败: " + st.error().text()));
    return text;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(invalid(fmt::format("无法打开配置文件 {}: {}", path, std::strerror(errno))));
  auto st = readAll(fd, kMaxFile, append);
  ::close(fd);
  if (!st) return Fail(invalid(fmt::format("读取配置文件 {} 失败: {}", path, st.error().text())));
  return text;
}

// The passwords: standard input, or a regular file that only its owner (who
// runs vopa) can read or write, opened without following a link.
Result<utils::Secret> readSecrets(const std::string& path) {
  utils::Secret text;
  auto append = [&](std::string_view s) { text += s; };
  if (path == "-") {
    if (auto st = readAll(0, kMaxFile, append); !st) return Fail(invalid("读取标准输入失败: " + st.error().text()));
    return text;
  }
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link, which gets
  // its own message below. O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that
  // the regular-file test can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(invalid(fmt::format("密钥文件 {} 是符号链接，拒绝读取", path)));
    return Fail(invalid(fmt::format("无法打开密钥文件 {}: {}", path, std::strerror(errno))));
  }
  struct stat sb {};
  std::string refusal;
  // The tests look at the open descriptor, not the path, so the file examined is the file read
  // even if the path is replaced meanwhile. The first test that fails gives the message. The mask
  // 077 covers group and others: 0640 leaves 040 and is refused, while 0600 and 0400 pass.
  if (::fstat(fd, &sb) != 0)
    refusal = fmt::format("无法读取密钥文件 {} 的属性: {}", path, std::strerror(errno));
  else if (!S_ISREG(sb.st_mode))
    refusal = fmt::format("密钥文件 {} 不是普通文件", path);
  else if (sb.st_uid != ::geteuid())
    refusal = fmt::format("密钥文件 {} 的属主不是当前用户 (uid {})", path, sb.st_uid);
  else if ((sb.st_mode & 077) != 0)
    refusal = fmt::format("密钥文件 {} 只能由属主读写 (当前权限 {:04o}，应为 0600)", path, sb.st_mode & 07777);
  if (!refusal.empty()) {
    ::close(fd);
    return Fail(invalid(refusal));
  }
  auto st = readAll(fd, kMaxFile, append);
  ::close(fd);
  if (!st) return Fail(invalid(fmt::format("读取密钥文件 {} 失败: {}", path, st.error().text())));
  return text;
}

// Every object of the file that the apply would make (or refuses) by the
// rules of the command that makes it one at a time; the messages joined,
// each under its place in the file. An object already there as asked passed
// them when it was made.
std::string refusal(const vconfig::Config& cfg, const vdisk::DesiredState& want, const vdisk::ApplyPlan& plan,
                    const std::map<std::string, utils::Secret>& passwords) {
  // Holds the kind and name of each object the plan keeps. The loops below walk the file rather
  // than the plan, because the messages need each object's index in the file.
  std::set<std::pair<std::string, std::string>> right;
  for (const auto& c : plan.changes)
    if (c.action == A::Keep) right.insert({c.kind, c.name});
  std::vector<std::string> all;
  auto add = [&](std::string where, const std::string& why) {
    if (!why.empty()) all.push_back(fmt::format("{}: {}", where, why));
  };
  for (size_t i = 0; i < want.volumes.size(); ++i) {
    const auto& v = want.volumes[i];
    if (right.count({"volume", v.name})) continue;
    // A volume that names no algorithm is checked with the configured default.
    add(fmt::format("volumes[{}] ({})", i, v.name),
        volume::CreateRefusal(v.name, v.device, v.algorithm.empty() ? cfg.Algorithm.EncryptionAlgorithm : v.algorithm));
  }
  for (size_t i = 0; i < want.hosts.size(); ++i) {
    const auto& h = want.hosts[i];
    if (right.count({"host", h.name})) continue;
    auto pw = passwords.find(h.name);
    // A host without an entry in the secrets is checked with an empty password. CreateRefusal gets
    // a plain string, so this copy is wiped as soon as the check is done.
    std::string password = pw == passwords.end() ? "" : std::string(pw->second.view());
    add(fmt::format("hosts[{}] ({})", i, h.name), host::CreateRefusal(h.name, h.iqn, h.chapUser, password, true));
    utils::Wipe(password.data(), password.size());
  }
  for (size_t i = 0; i < want.mappings.size(); ++i) {
    const auto& m = want.mappings[i];
    // A mapping's change carries the volume as its name, so the volume alone is the key here; the
    // host is not part of it.
    if (right.count({"mapping", m.volume})) continue;
    add(fmt::format("mappings[{}] ({} -> {})", i, m.volume, m.host), mapping::CreateRefusal(m.host, m.volume));
  }
  std::string out;
  for (const auto& s : all) out += (out.empty() ? "" : "; ") + s;
  return out;
}

// There is no default case, so a compiler that warns about unhandled enum values points here when
// an action is added. Keep leaves the switch and gets its word from the last line. These words are
// output values of the JSON form.
std::string_view actionName(A a) {
  switch (a) {
    case A::Create: return "create";
    case A::Remove: return "remove";
    case A::Unlisted: return "unlisted";
    case A::Conflict: return "conflict";
    case A::Keep: break;
  }
  return "keep";
}

// For a mapping, name is the volume and host the other side. Kinds not listed here, such as the
// "appliance" entries of planText, take the last form.
std::string label(const vdisk::ApplyChange& c) {
  if (c.kind == "volume") return "加密卷 " + c.name;
  if (c.kind == "host") return "主机 " + c.name;
  if (c.kind == "mapping") return fmt::format("映射 {} -> {}", c.name, c.host);
  return "配置 " + c.name;
}

// Fields without a value are left out rather than written as null or empty. A negative lun counts
// as no value, so LUN 0 is still written.
out::Json changeJson(const vdisk::ApplyChange& c) {
  out::Json j = {{"kind", c.kind}, {"name", c.name}};
  if (!c.host.empty()) j["host"] = c.host;
  j["action"] = actionName(c.action);
  if (c.kind == "volume" && c.lun >= 0) j["lun"] = c.lun;
  if (c.kind == "mapping" && c.lun >= 0) j["lun"] = c.lun;
  if (!c.detail.empty()) j["detail"] = c.detail;
  if (!c.keyFile.empty()) j["key_file"] = c.keyFile;
  return j;
}

out::Json summaryJson(const vdisk::ApplyPlan& p) {
  return {{"create", p.count(A::Create)},
          {"remove", p.count(A::Remove)},
          {"conflict", p.count(A::Conflict)},
          {"unlisted", p.count(A::Unlisted)},
          {"right", p.count(A::Keep)}};
}

// Builds the preview in three parts: differences that belong to the appliance as a whole, then one
// section per kind of object, then the totals with a closing verdict. keptKeys is the directory
// named under each volume that would be removed.
std::string planText(const vdisk::ApplyPlan& p, const std::string& keptKeys) {
  std::string t;
  // Taking the format as fmt::format_string lets fmt check each call's arguments against its text
  // at compile time.
  auto put = [&t]<class... Args>(fmt::format_string<Args...> f, Args&&... a) {
    fmt::format_to(std::back_inserter(t), f, std::forward<Args>(a)...);
  };
  put("应用预览: 只读取数据库和当前配置，不做任何更改\n\n");
  // Appliance entries match none of the groups below, so they are printed here, under a heading
  // that appears only once the first of them is found.
  bool drift = false;
  for (const auto& c : p.changes)
    if (c.kind == "appliance") {
      if (!drift) put("目标配置与数据库不一致:\n");
      drift = true;
      put("  [冲突] {}: {}\n", c.name, c.detail);
    }
  const std::pair<const char*, const char*> groups[] = {{"volume", "加密卷"}, {"host", "主机"}, {"mapping", "映射"}};
  for (const auto& [kind, title] : groups) {
    size_t n = 0;
    // Counts what the file lists, so entries that exist only outside it, Unlisted and Remove, are
    // left out. One Create, two Keep and one Unlisted give 3.
    for (const auto& c : p.changes) n += c.kind == kind && c.action != A::Unlisted && c.action != A::Remove ? 1 : 0;
    put("{}，文件中共 {} 个:\n", title, n);
    for (const auto& c : p.changes) {
      if (c.kind != kind) continue;
      switch (c.action) {
        case A::Create: put("  将创建{} ({})\n", label(c), c.detail); break;
        case A::Keep: put("  {} 已存在，跳过\n", label(c)); break;
        case A::Conflict: put("  [冲突] {}: {}\n", label(c), c.detail); break;
        case A::Unlisted: put("  [未列出] {} 不在文件中，保留\n", label(c)); break;
        case A::Remove:
          put("  将删除{}\n", label(c));
          if (c.kind == "volume") put("    其表 (含密钥) 将先保存到 {}\n", keptKeys);
          break;
      }
    }
  }
  put("\n预览完成: 将创建 {} 个, 将删除 {} 个, 已正确 {} 个, 不在文件中 {} 个, 冲突 {} 个\n", p.count(A::Create),
      p.count(A::Remove), p.count(A::Keep), p.count(A::Unlisted), p.count(A::Conflict));
  // Conflict is tested first because a plan can hold both conflicts and changes, and a single
  // conflict stops the whole apply.
  if (p.firstConflict() != nullptr)
    put("存在冲突，应用将拒绝执行，不做任何更改\n");
  else if (p.changed())
    put("配置与文件不一致，应用将做以上更改\n");
  else
    put("配置与文件一致，应用不会做任何更改\n");
  return t;
}

// One audit row per object changed, worded as the command that makes or
// removes it alone words its own.
void recordChange(std::vector<audit::Row>& rows, const vdisk::ApplyChange& c) {
  // The operator is left empty here; the audit code stores it as "admin".
  auto row = [&](const AuditWording& w, const std::string& target, const std::string& detail) {
    rows.push_back({"", w.module, w.category, w.action, target, detail, "成功"});
  };
  const bool made = c.action == A::Create;
  if (c.kind == "volume") {
    if (made) row(AuditOf("volume create"), c.name, fmt::format("创建加密卷[{}]成功！", c.name));
    else row(AuditOf("volume delete"), c.name, fmt::format("删除加密卷[{}]成功！密钥表已保存到 {}", c.name, c.keyFile));
  } else if (c.kind == "host") {
    // A CHAP user picks both the wording entry, index 1 instead of 0, and the detail text that
    // names the user.
    const bool chap = !c.chapUser.empty();
    if (made)
      row(AuditOf("host create", chap ? 1 : 0), c.name,
          chap ? fmt::format("创建主机[iqn={},chap-username={}]成功！", c.iqn, c.chapUser)
               : fmt::format("创建主机[iqn={}]成功！", c.iqn));
    else
      row(AuditOf("host delete"), c.name, fmt::format("删除主机[iqn={}]成功！", c.iqn));
  } else if (c.kind == "mapping") {
    if (made) row(AuditOf("map create"), c.name, fmt::format("创建映射[hostname={};volume={}]成功！", c.host, c.name));
    else row(AuditOf("map delete"), c.name, fmt::format("删除[volume={}]映射成功！", c.name));
  }
}

void recordFailure(const vconfig::Config& cfg, const std::string& file, const Error& e) {
  audit::RecordBestEffort(cfg.DBPath(), "", kFailureRow.module, kFailureRow.category, kFailureRow.action, file,
                          fmt::format("应用配置[{}]失败！[{}]", file, e.text()), "失败");
}

// What a finished apply did, object by object.
void report(const vdisk::ApplyPlan& plan) {
  // The JSON lists every entry of the plan, kept ones included, whereas the text names only what
  // was created, removed or left unlisted.
  out::Json objects = out::Json::array();
  std::string lines;
  for (const auto& c : plan.changes) {
    objects.push_back(changeJson(c));
    switch (c.action) {
      case A::Create: lines += fmt::format("  [创建] {}\n", label(c)); break;
      case A::Remove:
        lines += fmt::format("  [删除] {}\n", label(c));
        if (!c.keyFile.empty()) lines += fmt::format("    其密钥表已保存到 {}\n", c.keyFile);
        break;
      case A::Unlisted: lines += fmt::format("  [未列出] {} 不在文件中，保留\n", label(c)); break;
      // Kept objects show up only in the closing count. Conflicts do not get this far, because
      // runApply stops on them before it calls Apply.
      default: break;
    }
  }
  lines += plan.changed() ? fmt::format("应用完成: 创建 {} 个, 删除 {} 个, 未变 {} 个\n", plan.count(A::Create),
                                        plan.count(A::Remove), plan.count(A::Keep))
                          : "配置与文件一致，未做任何更改\n";
  out::Ok(lines, {{"changed", plan.changed()}, {"summary", summaryJson(plan)}, {"objects", std::move(objects)}});
}

// Reads and parses both inputs first, so a bad file ends the command before a manager is involved.
// After that a dry run only plans and prints, while a real run plans again inside the sweep and
// applies that plan.
void runApply(const vconfig::Config& cfg) {
  const ApplyParams& a = params;
  // A file that cannot be read fails the process, text mode included, as
  // an apply or a preview that did not reach its end does.
  auto fail = [](std::string_view context, const Error& e) {
    out::ReportError(context, e);
    out::FailProcess();
  };
  // Standard input can be read only once: the first reader would take it all and leave the second
  // nothing.
  if (a.file == "-" && a.secrets == "-") return fail("读取配置失败", invalid("-f 与 --secrets 不能同时使用标准输入"));
  auto text = readFile(a.file);
  if (!text) return fail("读取配置失败", text.error());
  auto want = vdisk::ParseDesiredState(*text);
  if (!want) return fail("读取配置失败", want.error());
  // Stays empty without --secrets; hosts that the plan does not keep are then checked with an
  // empty password.
  std::map<std::string, utils::Secret> passwords;
  if (!a.secrets.empty()) {
    auto raw = readSecrets(a.secrets);
    if (!raw) return fail("读取密钥文件失败", raw.error());
    auto parsed = vdisk::ParseSecrets(*raw);
    if (!parsed) return fail("读取密钥文件失败", parsed.error());
    passwords = std::move(*parsed);
  }
  const vdisk::ApplyOptions options{.prune = a.prune, .pruneVolumes = a.pruneVolumes};
  // Refused values stop it before anything is changed (or previewed).
  auto refused = [&](const vdisk::ApplyPlan& plan) { return refusal(cfg, *want, plan, passwords); };

  // The preview uses the same PlanApply call and the same refusal check as the real run below, so
  // both judge a file alike. The last function tells whether there is something to report, which
  // includes a conflict even when nothing would be changed.
  if (a.dryRun)
    return RunPreview<vdisk::Manager, vdisk::ApplyPlan>(
        cfg, vdisk::NewVdiskManager, "加密卷", "应用预览失败",
        [&](vdisk::Manager& mgr) { return mgr.PlanApply(*want, passwords, options); }, refused,
        [](vdisk::Manager& mgr, const vdisk::ApplyPlan& plan) -> out::Rendered {
          return {.text = [&] { return planText(plan, vdisk::KeptKeysDir(mgr.DBPath())); },
                  .json =
                      [&] {
                        out::Json changes = out::Json::array();
                        // Kept objects are left out here and appear only in the summary's "right"
                        // count, unlike in the report of a finished apply.
                        for (const auto& c : plan.changes)
                          if (c.action != A::Keep) changes.push_back(changeJson(c));
                        return out::Json{
                            {"changed", plan.changed()}, {"summary", summaryJson(plan)}, {"changes", std::move(changes)}};
                      }};
        },
        [](const vdisk::ApplyPlan& plan) { return plan.changed() || plan.firstConflict() != nullptr; });

  // Declared outside the sweep because .run fills it and .finished and .report read it. Both
  // dereference it, so they may run only after .run has stored a plan.
  std::optional<vdisk::ApplyPlan> plan;
  // How a stop is told: its context, the undo line of a failed change, or
  // nothing more for values refused (already reported, no row).
  std::string_view context = "应用配置失败";
  bool undone = false, rejected = false;
  RunSweep<vdisk::Manager>(cfg, "apply", vdisk::NewVdiskManager, "加密卷", [&](vdisk::Manager& mgr) {
    return Sweep{
        .progress = fmt::format("正在应用配置: {}\n", a.file == "-" ? "(标准输入)" : a.file),
        .run = [&]() -> Status {
          auto planned = mgr.PlanApply(*want, passwords, options);
          if (!planned) return Fail(planned.error());
          plan = std::move(*planned);
          // Refused values are looked for before conflicts. They are reported on the spot, and
          // `rejected` keeps .stopped from reporting them a second time or writing an audit row.
          if (const std::string why = refused(*plan); !why.empty()) {
            rejected = true;
            out::Reject(why);
            return FailText(why);
          }
          if (const vdisk::ApplyChange* c = plan->firstConflict()) {
            // Every conflict is printed, but the returned error carries only the first one, with
            // that conflict's own kind.
            for (const auto& x : plan->changes)
              if (x.action == A::Conflict) out::Progress("  [冲突] {}: {}\n", label(x), x.detail);
            context = "应用配置失败，未做任何更改";
            return Fail(verror::ErrParam.WrapMsg(fmt::format("{}: {}", label(*c), c->detail)).As(c->why));
          }
          // With nothing to change Apply is not called. The plan then yields no audit rows, and
          // the report says that nothing was changed.
          if (!plan->changed()) return {};
          auto st = mgr.Apply(*plan, out::ProgressStream());
          if (!st) {
            // What the undo could not take away is named in the error itself.
            const std::string t = st.error().text();
            // A full undo is assumed unless the error says that the undo was incomplete or could
            // not be verified. This depends on those exact phrases, so rewording them where the
            // error is made means changing them here too.
            undone = t.find("撤销未完成") == std::string::npos && t.find("撤销结果无法核实") == std::string::npos;
          }
          return st;
        },
        .finished =
            [&] {
              std::vector<audit::Row> rows;
              // Kept and unlisted objects were not touched, so they get no row.
              for (const auto& c : plan->changes)
                if (c.action == A::Create || c.action == A::Remove) recordChange(rows, c);
              return rows;
            },
        .report = [&] { report(*plan); },
        .stopped =
            [&](const Error& e) {
              if (rejected) return;
              // The failure row comes first, then the undo line, then the error under the context
              // that .run last set; a conflict replaces the general context with one saying that
              // nothing was changed.
              recordFailure(cfg, a.file, e);
              if (undone) out::Progress("已撤销本次应用的全部更改\n");
              out::ReportError(context, e);
            },
    };
  });
}

void runExport(const vconfig::Config& cfg) {
  // The first listing that fails ends the export, so a partial state is not printed. Text and JSON
  // are both made from the same DesiredState.
  RunListing<vdisk::Manager, vdisk::DesiredState>(
      cfg, vdisk::NewVdiskManager, "加密卷", "", "导出配置失败",
      [](vdisk::Manager& mgr) -> Result<vdisk::DesiredState> {
        auto volumes = mgr.ListVolumes();
        if (!volumes) return Fail(volumes.error());
        auto hosts = mgr.ListHosts();
        if (!hosts) return Fail(hosts.error());
        auto mappings = mgr.ListMappings();
        if (!mappings) return Fail(mappings.error());
        return vdisk::StateOfRows(*volumes, *hosts, *mappings);
      },
      [](vdisk::DesiredState& s) -> out::Rendered {
        return {.text = [&s] { return vdisk::DesiredStateYaml(s); },
                .json =
                    [&s] {
                      out::Json volumes = out::Json::array(), hosts = out::Json::array(),
                                mappings = out::Json::array();
                      for (const auto& v : s.volumes)
                        volumes.push_back({{"name", v.name}, {"device", v.device}, {"algorithm", v.algorithm}});
                      for (const auto& h : s.hosts) {
                        out::Json j = {{"name", h.name}, {"iqn", h.iqn}};
                        if (!h.chapUser.empty()) j["chap_username"] = h.chapUser;
                        hosts.push_back(std::move(j));
                      }
                      for (const auto& m : s.mappings) mappings.push_back({{"volume", m.volume}, {"host", m.host}});
                      return out::Json{
                          {"volumes", std::move(volumes)}, {"hosts", std::move(hosts)}, {"mappings", std::move(mappings)}};
                    }};
      });
}

void bindApply(CLI::App* leaf, const vconfig::Config&) {
  leaf->add_option("-f,--file", params.file, "配置文件 (YAML 或 JSON; - 为标准输入) (必填)")->required();
  leaf->add_option("--secrets", params.secrets,
                   "CHAP 密码文件 (每行 \"主机名: 密码\"，只能由属主读写; - 为标准输入)");
  leaf->add_flag("--dry-run", params.dryRun,
                 "只显示将做的更改，不做任何更改（退出码: 0 一致, 2 将有更改或冲突, 1 无法读取）");
  // Removal is opt-in and split in two: --prune covers mappings and hosts, while volumes need the
  // second flag. Without them, objects missing from the file are kept and shown as unlisted.
  leaf->add_flag("--prune", params.prune, "删除文件中没有的映射和主机");
  leaf->add_flag("--prune-volumes", params.pruneVolumes,
                 "也删除文件中没有的加密卷 (及其映射; 其密钥表先保存到数据库旁的 kept-keys)");
}

}  // namespace

const Handler kApply{runApply, bindApply};
// Export takes no options of its own, so it has no bind function.
const Handler kExport{runExport};

}  // namespace vopa::cmd
