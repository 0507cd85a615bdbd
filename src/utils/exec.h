// The one runner for outside programs: no shell, combined output in the
// order written, standard input fed in the same poll loop, a deadline that
// kills the child's whole process group, secrets masked in what it reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "utils/secret.h"
#include "verror/error.h"

namespace vopa::utils {

using Duration = std::chrono::milliseconds;
inline constexpr Duration kDefaultCmdTimeout = std::chrono::seconds(10);

// What a child may leave in memory: beyond this only the last bytes are kept,
// behind kTruncatedMarker, so a runaway program cannot fill memory or the
// audit table.
inline constexpr size_t kMaxCapturedOutput = 64 * 1024;
inline constexpr const char* kTruncatedMarker = "[... output truncated ...]\n";

struct CmdResult {
  std::string output;     // stdout and stderr interleaved in the order read, also on failure
  std::string errOutput;  // stderr alone, only when asked for with separateStderr
  Status status;          // run error: "exit status N", "signal: killed", ...
  int exitCode = -1;      // the program's exit status; -1 when it did not exit by itself
  // The time limit ended the run: what the program had done by then is unknown.
  bool timedOut = false;

  bool ok() const { return status.has_value(); }
  // The run error's text, empty on success.
  std::string errorText() const { return status ? std::string() : status.error().text(); }
};

// timeout zero means 10 seconds. The input may carry a secret, so it is
// held in wiped memory. Without input the child's stdin is /dev/null.
// Output and error share one pipe, so `output` keeps the written order; with
// separateStderr they get a pipe each (a shell that exits 0 after a failed
// line tells it only there), and `output` interleaves them as read. Each is
// kept to its last `maxOutput` bytes (a reader of a whole listing asks for
// more).
// Several threads may run programs at once.
CmdResult ExecuteCmd(const std::string& program, const std::vector<std::string>& args, Duration timeout = Duration::zero(),
                     const std::optional<Secret>& input = std::nullopt, const Secrets& secrets = {}, bool separateStderr = false,
                     size_t maxOutput = kMaxCapturedOutput);

// Where a bare program name resolves on PATH (names with a slash are taken
// as they are); an error when no executable file is there. Only absolute
// elements count: an empty or relative one would mean the directory the
// operator stands in, and vopa runs as root.
Result<std::string> FindProgram(const std::string& program);

// Keeps the last kMaxCapturedOutput bytes of `text`, marked when cut.
void BoundOutput(std::string& text);

// Every occurrence of every secret replaced by "****".
std::string MaskSecrets(std::string text, const Secrets& secrets);
// "[a b c]": a list the way error texts and log lines show it.
std::string FormatArgList(const std::vector<std::string>& args);
// Durations as operators read them: 10s, 1m0s, 1m30s, 500ms, 1h0m0s.
std::string FormatDuration(Duration d);

}  // namespace vopa::utils
