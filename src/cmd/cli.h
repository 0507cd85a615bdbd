// The command tree on top of CLI11, shaped the way operators of this tool
// expect: groups print their help for an unknown word, leaves ignore extra
// words but not unknown flags, help lists sub-commands by name.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "vconfig/config.h"
#include "verror/error.h"

namespace vopa::cmd {

// A group: no handler of its own; invoking it prints its help. Its long
// description, as every command's, is read from the command table.
CLI::App* AddGroup(CLI::App* parent, const std::string& name, const std::string& summary);
// A leaf command running `handler` once its flags are parsed and checked.
CLI::App* AddLeaf(CLI::App* parent, const std::string& name, const std::string& summary,
                  std::function<void()> handler);
// The same for a command that needs the configuration.
CLI::App* AddLeaf(CLI::App* parent, const std::string& name, const std::string& summary,
                  const vconfig::Config& cfg, void (*handler)(const vconfig::Config&));

// The help text of a command (long description, usage, sub-commands, flags).
std::string HelpText(const CLI::App* app);

// Handlers print everything here (standard output, line-buffered).
template <class... A>
void Print(fmt::format_string<A...> f, A&&... a) {
  fmt::print(stdout, f, std::forward<A>(a)...);
}
inline void PrintRaw(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Builds the whole tree from the command table (commands.h); `cfg` must
// outlive it.
CLI::App& InitCommands(const vconfig::Config& cfg);
// Parses the process arguments and runs the selected command; returns the
// exit status (1 on a command-line error).
int Execute(int argc, char** argv);

// What start-up says of a configuration that cannot be read: the error line
// (with -o json among the arguments, an error document) on standard output
// and the log's error on standard error. The process then ends with status 1.
void ReportConfigFailure(const verror::Error& e, int argc, char** argv);
// Logging set-up from the configuration; ends the process with status 1 when
// the log file cannot be used.
void initLog(const vconfig::Config& cfg);

// What other commands check with a module's own rules.
namespace volume {
// Why `volume create` would refuse these values ("" when it would not); the
// algorithm as given or configured.
std::string CreateRefusal(const std::string& name, const std::string& device, const std::string& algorithm);
}  // namespace volume
namespace host {
// Why `host create` would refuse these values ("" when it would not).
// `passwordLater`: the password is checked when it is given, and its
// absence is not refused here.
std::string CreateRefusal(const std::string& name, const std::string& iqn, const std::string& chapUser,
                          const std::string& chapPassword, bool passwordLater = false);
}  // namespace host
namespace mapping {
// Why `map create` would refuse these names ("" when it would not).
std::string CreateRefusal(const std::string& host, const std::string& volume);
}  // namespace mapping
// The bash completion script (`completion bash`).
std::string BashCompletion(const CLI::App* root);
// The manual page vopa(8) in roff (`manpage`).
std::string ManPage(const CLI::App* root);

}  // namespace vopa::cmd
