// Every command of vopa in one table: its path, help texts, the way its
// handler runs and the audit rows it writes. root.cpp builds the CLI11 tree
// from it; help, the man page and the completion read that tree, and
// docs/operations.md lists the same audit rows.
#pragma once

#include <CLI/CLI.hpp>

#include <span>
#include <string>
#include <string_view>

#include "vconfig/config.h"

namespace vopa::cmd {

// How a command's handler runs (handler.h).
enum class Runner {
  Group,      // no handler: prints its help
  Change,     // RunChange: manager, appliance lock, one row on success or failure
  Unlocked,   // RunUnlocked: a change without manager or lock (the online backup)
  Sweep,      // RunSweep: manager and lock; a row only when it stops, a failure fails the process;
              // --dry-run: RunPreview
  Apply,      // RunSweep worded as the apply words it: rows per object changed, one when it stops;
              // --dry-run: RunPreview
  Listing,    // RunListing: reads, writes nothing
  ReadOnly,   // reads without a manager, writes nothing
  Generator,  // hidden: prints a text made from the tree (completion, man page)
};

// When an audit row is written.
enum class When {
  Failure,  // the change failed: "…失败！[error]"
  Always,   // the change succeeded ("…成功！") or failed
  Stop,     // the run stopped before its end: "<failure>: <error>", 失败
  PerItem,  // once per object a finished run changed, 成功
};

// One audit row's wording; `note` says when it applies, for the document.
struct AuditWording {
  const char* module;
  const char* category;
  const char* action;
  When when;
  const char* note = "";
};

// What a module hands the table for one of its commands.
struct Handler {
  void (*run)(const vconfig::Config&) = nullptr;                // leaves only
  void (*bind)(CLI::App*, const vconfig::Config&) = nullptr;    // flags; for a group, its set-up
  std::string (*generate)(const CLI::App* root) = nullptr;      // generators only
};

struct CommandEntry {
  const char* path;         // "volume create"
  const char* summary;      // the line in the parent's help
  const char* description;  // the first paragraph of its own help
  Runner runner;
  std::span<const AuditWording> audit;  // empty: writes none
  const Handler* handler;
};

// Every command, in the order the tree is built: a group before its commands.
std::span<const CommandEntry> Commands();
// The command at `path`; nullptr when there is none.
const CommandEntry* FindCommand(std::string_view path);
// The `i`-th audit wording of the command at `path` (a programming error
// when it has none: the table and the handler disagree).
const AuditWording& AuditOf(std::string_view path, size_t i = 0);
// The audit table of docs/operations.md, as the command table gives it.
std::string AuditTableMarkdown();

// The handlers each module hands the table.
namespace volume {
extern const Handler kGroup, kCreate, kDelete, kGet;
}
namespace host {
extern const Handler kGroup, kCreate, kDelete, kGet, kDeleteChap;
}
namespace mapping {
extern const Handler kGroup, kCreate, kDelete, kGet;
}
namespace user {
extern const Handler kGroup, kCreate, kDelete, kGet, kRestore;
}
namespace log {
extern const Handler kGet;
}
extern const Handler kApply, kExport, kBackup, kRebuild, kBashCompletion, kManPage;

}  // namespace vopa::cmd
