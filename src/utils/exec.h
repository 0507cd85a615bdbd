// The one runner for outside programs: no shell, combined output in the
// order written, standard input fed in the same poll loop, a deadline that
// kills the child's whole process group, secrets masked in what it reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "verror/error.h"

namespace vopa::utils {

using Duration = std::chrono::milliseconds;
inline constexpr Duration kDefaultCmdTimeout = std::chrono::seconds(10);

struct CmdResult {
  std::string output;  // stdout and stderr interleaved, also on failure
  Status status;       // run error: "exit status N", "signal: killed", ...

  bool ok() const { return status.has_value(); }
  // The run error's text, empty on success.
  std::string errorText() const { return status ? std::string() : status.error().text(); }
};

// timeout zero means 10 seconds. Without input the child's stdin is /dev/null.
CmdResult ExecuteCmd(const std::string& program, const std::vector<std::string>& args, Duration timeout = Duration::zero(),
                     const std::optional<std::string>& input = std::nullopt,
                     const std::vector<std::string>& secrets = {});

// Every occurrence of every secret replaced by "****".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);
// "[a b c]": a list the way error texts and log lines show it.
std::string FormatArgList(const std::vector<std::string>& args);
// Durations as operators read them: 10s, 1m0s, 1m30s, 500ms, 1h0m0s.
std::string FormatDuration(Duration d);

}  // namespace vopa::utils
