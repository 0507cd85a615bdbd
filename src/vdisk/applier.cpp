// The batch applier: whether the configured one may run, and the
// TargetShell that hands it a command's lines or, when it cannot take them,
// targetcli. vopa starts it as root with every CHAP password of the batch on
// its standard input, so only a program that nobody but root can have
// changed is run.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/log.h"
#include "vdisk/internal.h"
#include "vdisk/targetshell.h"

namespace vopa::vdisk {

std::optional<std::string> ApplierDistrust(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::string("不是普通文件");
  if ((st.st_mode & 0111) == 0) return std::string("不可执行");
  if (st.st_uid != 0) return fmt::format("属主不是 root (uid {})", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("组或其他用户可写 (权限 {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

std::optional<std::string> ApplierDistrust(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("无法访问: {}", std::strerror(errno));
  return ApplierDistrust(st);
}

namespace detail {

namespace {

// The whole running configuration to the file the boot restores from.
Script saveConfigScript() { return {"/", "saveconfig"}; }

}  // namespace

// Run as root with the CHAP passwords on its input: only a program no one
// but root can have changed.
bool TargetShell::applier() {
  if (checked_) return !applier_.empty();
  checked_ = true;
  if (applier_.empty()) return false;
  struct stat sb {};
  if (::stat(applier_.c_str(), &sb) != 0 && errno == ENOENT) {
    utils::ProcessLog().infof("批量应用程序 {} 未安装，由 targetcli 执行", applier_);
    applier_.clear();
  } else if (auto why = ApplierDistrust(applier_)) {
    utils::ProcessLog().warnf("批量应用程序 {} 不可信 ({})，改用 targetcli", applier_, *why);
    applier_.clear();
  }
  return !applier_.empty();
}

namespace {

// What the next boot restores after a failed save, read from the file
// itself: the stock save copies over it, so a full disk can leave it cut.
std::string failedSaveText(const std::string& savedConfig) {
  std::ifstream in(savedConfig, std::ios::binary);
  if (!in) return fmt::format("保存 target 配置失败，已保存的配置 {} 不存在，下次启动不会恢复任何 target 对象，"
                              "由 vopa-rebuild 服务按数据库重建", savedConfig);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad() || !nlohmann::json::accept(text.str()))
    return fmt::format("保存 target 配置失败，已保存的配置 {} 不完整，下次启动的恢复将失败，"
                       "由 vopa-rebuild 服务按数据库重建", savedConfig);
  return "保存 target 配置失败，下次启动将恢复旧配置";
}

}  // namespace

Result<utils::CmdResult> TargetShell::batch(const ShellBatch& b) {
  if (!applier()) return executeTargetCLIBatch(b.scripts, b.secrets);
  utils::CmdResult res = executeBatchApplier(applier_, b.scripts, b.secrets);
  if (res.exitCode == kApplierUnavailable) {
    utils::ProcessLog().warnf("批量应用程序 {} 不可用，改用 targetcli: {}, 输出: {}", applier_, res.errorText(),
                              utils::TrimSpaceView(res.errOutput));
    applier_.clear();
    return executeTargetCLIBatch(b.scripts, b.secrets);
  }
  // Failed lines, or why it stopped; the secrets are masked already.
  if (auto err = utils::TrimSpaceView(res.errOutput); !err.empty())
    utils::ProcessLog().warnf("批量应用程序 {} 的错误输出 (退出状态 {}): {}", applier_, res.exitCode, err);
  if (res.exitCode == kApplierNotSaved) {
    // The running target holds the lines, the saved file does not: the
    // next boot's restore would bring back the old configuration.
    if (auto st = save(); !st) return Fail(st.error());
    utils::ProcessLog().infof("批量应用程序 {} 未能保存配置，已由 targetcli 保存", applier_);
  }
  return res;
}

Status TargetShell::save() {
  utils::CmdResult saved;
  {
    utils::UndoScope scope;
    saved = executeTargetCLI(saveConfigScript());
  }
  if (!saved.ok()) return Fail(scriptError(failedSaveText(savedConfig_), saved));
  return {};
}

Status TargetShell::single(const ShellLine& l, const std::function<void()>& made) {
  auto res = executeTargetCLI(l.script, utils::Duration::zero(), l.secrets);
  // Cut off by the time limit, the shell may have made the object before it
  // died; the caller found it absent, so whatever is there now is this run's.
  if ((res.ok() || res.timedOut) && made) made();
  if (!res.ok()) return Fail(scriptError(l.failure, res, l.secrets));
  return {};
}

}  // namespace detail
}  // namespace vopa::vdisk
