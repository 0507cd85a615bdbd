// The shape every command handler shares: check the record, open the
// module's manager, take the appliance lock, do the change, write its audit
// row and report it, once, in text or JSON. RunChange, RunUnlocked, RunSweep,
// RunPreview and RunListing are the ways a handler goes (the command table in
// commands.h names each command's); nothing else opens a manager or writes a
// row.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/cli.h"
#include "audit/audit.h"
#include "cmd/output.h"
#include "utils/applock.h"
#include "utils/interrupt.h"
#include "utils/table.h"
#include "utils/validator.h"
#include "vconfig/config.h"
#include "verror/error.h"

namespace vopa::cmd {

// A manager opened for one handler. One that does not open is reported as
// "错误: 初始化<what>管理器失败: <error>"; the caller only tests it and returns.
// An open one is closed when the handler leaves, whichever way.
template <class M>
class ScopedManager {
 public:
  ScopedManager(Result<M> opened, std::string_view what) : m_(std::move(opened)) {
    if (!m_) out::ReportError(fmt::format("初始化{}管理器失败", what), m_.error());
  }
  ~ScopedManager() {
    if (m_) (void)m_->Close();
  }
  ScopedManager(const ScopedManager&) = delete;
  ScopedManager& operator=(const ScopedManager&) = delete;

  explicit operator bool() const { return m_.has_value(); }
  M* operator->() { return &*m_; }
  M& operator*() { return *m_; }

 private:
  Result<M> m_;
};

// The appliance lock for a state-changing command, held until the handler
// returns, so that operators take turns. From here on SIGINT, SIGTERM and
// SIGHUP no longer kill the process: the running outside program finishes,
// no further step starts, the command undoes its work and reports the
// failure. A refusal is printed; the caller only tests it and returns.
class ExclusiveRun {
 public:
  ExclusiveRun(const vconfig::Config& cfg, const std::string& command) {
    utils::InstallInterruptHandlers();
    auto l = utils::ApplianceLock::Acquire(utils::ApplianceLockPath(cfg.DBPath()),
                                           std::chrono::seconds(cfg.Database.LockTimeout), "vopa " + command);
    if (!l) {
      out::LockFailed(l.error());
      return;
    }
    lock_.emplace(std::move(*l));
  }
  explicit operator bool() const { return lock_.has_value(); }

 private:
  std::optional<utils::ApplianceLock> lock_;
};

// A secret given on standard input (--password-stdin): the first line,
// without its line break. Passwords on the command line are readable by
// every local user; this is the recommended way. Typing on a terminal is not
// echoed. Refused when longer than kMaxSecretLine bytes.
inline constexpr size_t kMaxSecretLine = 4096;
inline Result<std::string> ReadSecretLine() {
  termios saved{};
  const bool tty = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool tooLong = false;
  int failed = 0;
  for (char c = 0;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    if (c == '\n') break;
    if (line.size() == kMaxSecretLine) {
      tooLong = true;
      break;
    }
    line.push_back(c);
  }
  if (tty) {
    (void)::tcsetattr(0, TCSAFLUSH, &saved);
    out::Progress("\n");
  }
  if (failed) return FailText(fmt::format("读取标准输入失败: {}", std::strerror(failed)));
  if (tooLong) return FailText(fmt::format("标准输入中的密码超过 {} 字节", kMaxSecretLine));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reports "错误: <message>" for a record that failed its checks; true when
// it did, so the handler stops.
inline bool Rejected(const std::string& message) { return out::Reject(message); }

// A text field that matches `re` as a whole.
inline bool FullMatch(const utils::FieldValue& v, const RE2& re) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && RE2::FullMatch(*s, re);
}

// What a state change does once its manager is open and the lock is held.
struct Change {
  std::string progress;                          // printed before anything is done
  std::string module, category, action, target;  // the audit row
  std::string subject;  // the row's detail, before "成功！" or "失败！[<error>]"
  std::string failure;  // the context of a failure: "错误: <failure>: <error>"
  std::function<Status()> apply;
  std::function<void()> report;  // the output of a success
  std::function<std::string()> successDetail = {};  // more for the audit row of a success
};

// The progress line, the change, its audit row and its report.
inline void Apply(const vconfig::Config& cfg, const Change& c) {
  out::Progress("{}", c.progress);
  if (auto st = c.apply(); !st) {
    audit::RecordBestEffort(cfg.DBPath(), "", c.module, c.category, c.action, c.target,
                            fmt::format("{}失败！[{}]", c.subject, st.error().text()), "失败");
    out::ReportError(c.failure, st.error());
    return;
  }
  audit::RecordBestEffort(cfg.DBPath(), "", c.module, c.category, c.action, c.target,
                          c.subject + "成功！" + (c.successDetail ? c.successDetail() : ""), "成功");
  c.report();
}

// A state-changing command: `refusal` (the record's failed checks, empty when
// it passed) stops it before anything opens; then the manager `opened` names
// in "初始化<managerName>管理器失败", the appliance lock held as `command`, and
// the change `plan` makes with the open manager. A plan that must look
// something up first reports a failed look-up itself and returns nothing.
template <class M>
void RunChange(const vconfig::Config& cfg, const std::string& command, const std::string& refusal,
               Result<M> (*open)(const vconfig::Config&), std::string_view managerName,
               const std::function<std::optional<Change>(M&)>& plan) {
  if (Rejected(refusal)) return;
  ScopedManager<M> mgr(open(cfg), managerName);
  if (!mgr) return;
  ExclusiveRun run(cfg, command);
  if (!run) return;
  if (auto change = plan(*mgr)) Apply(cfg, *change);
}

// A change that needs neither a manager nor the appliance lock (the online
// backup, a copy taken while other commands go on): `refusal` stops it, then
// the change `plan` makes is applied as RunChange applies one.
inline void RunUnlocked(const vconfig::Config& cfg, const std::string& refusal,
                        const std::function<std::optional<Change>()>& plan) {
  if (Rejected(refusal)) return;
  if (auto change = plan()) Apply(cfg, *change);
}

// A run over the whole appliance (the rebuild) that goes on past failed
// items to its end, or stops.
struct Sweep {
  std::string progress;                          // printed before anything is done
  std::string module, category, action, target;  // the row of a run that stops
  std::string failure;  // a stop: "错误: <failure>: <error>", the row's "<failure>: <error>"
  std::function<Status()> run;
  std::function<std::vector<audit::Row>()> finished;  // the rows of a run that reached its end
  std::function<void()> report;                       // the output of a run that reached its end
  // A stop worded otherwise (the apply's): it reports the stop and writes
  // its row itself, in place of the wording above.
  std::function<void(const Error&)> stopped = {};
};

// A sweep: the manager and the appliance lock, as for RunChange; a run that
// cannot start or stops fails the process, so that a boot unit or a script
// sees it. Only a stop writes the sweep's own row.
template <class M>
void RunSweep(const vconfig::Config& cfg, const std::string& command, Result<M> (*open)(const vconfig::Config&),
              std::string_view managerName, const std::function<Sweep(M&)>& plan) {
  ScopedManager<M> mgr(open(cfg), managerName);
  if (!mgr) return out::FailProcess();
  ExclusiveRun run(cfg, command);
  if (!run) return out::FailProcess();
  const Sweep s = plan(*mgr);
  out::Progress("{}", s.progress);
  if (auto st = s.run(); !st) {
    if (s.stopped) {
      s.stopped(st.error());
    } else {
      audit::RecordBestEffort(cfg.DBPath(), "", s.module, s.category, s.action, s.target,
                              fmt::format("{}: {}", s.failure, st.error().text()), "失败");
      out::ReportError(s.failure, st.error());
    }
    out::FailProcess();
    return;
  }
  // All the rows in one transaction: hundreds of objects must not cost
  // hundreds of database openings and syncs.
  if (s.finished) audit::RecordAllBestEffort(cfg.DBPath(), s.finished());
  s.report();
}

// A look at what a change would do (`--dry-run`): it reads as the change
// reads and changes nothing, so it takes no lock, writes no row and makes no
// missing database. `look` finds what the change would do; what `refusal`
// gives for it (empty: nothing) is refused as the change would refuse it;
// `render` shows it. Exit status for a monitoring check: 0 in step, 2 when
// `changes` says the change would do something, 1 when it cannot tell
// ("错误: <failure>: <error>").
template <class M, class P>
void RunPreview(const vconfig::Config& cfg, Result<M> (*open)(const vconfig::Config&), std::string_view managerName,
                std::string_view failure, const std::function<Result<P>(M&)>& look,
                const std::function<std::string(const P&)>& refusal,
                const std::function<out::Rendered(M&, const P&)>& render,
                const std::function<bool(const P&)>& changes) {
  struct stat sb {};
  if (::stat(cfg.DBPath().c_str(), &sb) != 0) {
    out::ReportError(failure, verror::ErrUnknown.WrapMsg(
                                  fmt::format("数据库 {} 无法读取: {}", cfg.DBPath(), std::strerror(errno))));
    return out::FailProcess();
  }
  ScopedManager<M> mgr(open(cfg), managerName);
  if (!mgr) return out::FailProcess();
  auto seen = look(*mgr);
  if (!seen) {
    out::ReportError(failure, seen.error());
    return out::FailProcess();
  }
  if (refusal)
    if (const std::string why = refusal(*seen); !why.empty()) {
      out::Reject(why);
      return out::FailProcess();
    }
  out::Ok(render(*mgr, *seen));
  if (changes(*seen)) out::SetExitStatus(2);
}

// A listing: the manager, the progress line, the rows `read` returns (a
// failure is "错误: <failure>: <error>") and what `render` makes of them.
template <class M, class Rows>
void RunListing(const vconfig::Config& cfg, Result<M> (*open)(const vconfig::Config&), std::string_view managerName,
                std::string_view progress, std::string_view failure, const std::function<Result<Rows>(M&)>& read,
                const std::function<out::Rendered(Rows&)>& render) {
  ScopedManager<M> mgr(open(cfg), managerName);
  if (!mgr) return;
  out::Progress("{}", progress);
  auto rows = read(*mgr);
  if (!rows) {
    out::ReportError(failure, rows.error());
    return;
  }
  out::Ok(render(*rows));
}

// A listing's text: "<title> (共 N 个):" and the table; with an `empty`
// text, that instead when there are no rows.
inline std::string TableText(std::string_view title, std::string_view empty, const std::vector<std::string>& headers,
                             const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty() && !empty.empty()) return fmt::format("{}\n", empty);
  return fmt::format("\n{} (共 {} 个):\n", title, rows.size()) + utils::RenderTable(headers, rows);
}

}  // namespace vopa::cmd
