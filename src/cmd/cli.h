// The command tree on top of CLI11, shaped the way operators of this tool
// expect: groups print their help for an unknown word, leaves ignore extra
// words but not unknown flags, help lists sub-commands by name.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace vopa::cmd {

// A group: no handler of its own; invoking it prints its help.
CLI::App* AddGroup(CLI::App* parent, const std::string& name, const std::string& summary,
                   const std::string& description);
// A leaf command running `handler` once its flags are parsed and checked.
CLI::App* AddLeaf(CLI::App* parent, const std::string& name, const std::string& summary,
                  const std::string& description, std::function<void()> handler);

// The help text of a command (long description, usage, sub-commands, flags).
std::string HelpText(const CLI::App* app);

// Handlers print everything here (standard output, line-buffered).
template <class... A>
void Print(fmt::format_string<A...> f, A&&... a) {
  fmt::print(stdout, f, std::forward<A>(a)...);
}
inline void PrintRaw(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Builds the whole tree (start-up registration of every module).
CLI::App& InitCommands();
// Parses the process arguments and runs the selected command; returns the
// exit status (1 on a command-line error).
int Execute(int argc, char** argv);

// Logging set-up from the configuration; ends the process with status 1 when
// the configuration or the log file cannot be used.
void initLog();

// Registration of the command modules, called by InitCommands.
namespace volume { void Register(CLI::App* root); }
namespace host { void Register(CLI::App* root); }
namespace mapping { void Register(CLI::App* root); }
namespace user { void Register(CLI::App* root); }
namespace auditcmd { void Register(CLI::App* root); }
void RegisterBackup(CLI::App* root);
void RegisterRebuild(CLI::App* root);
// Hidden `completion bash` command and the script it prints.
void RegisterCompletion(CLI::App* root);
std::string BashCompletion(const CLI::App* root);
// Hidden `manpage` command and the manual page vopa(8) in roff.
void RegisterManPage(CLI::App* root);
std::string ManPage(const CLI::App* root);

}  // namespace vopa::cmd
