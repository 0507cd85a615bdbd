// Where a command's outcome goes. In text mode (the default) handlers print
// exactly the operator's lines on standard output and the process exits 0
// whatever the outcome. With `-o json` the same calls build one JSON document
// for standard output instead, progress lines move to standard error, and the
// exit status is 1 for any failure, so scripts need not read the text. A
// failure's kind is the one its error was made as.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "verror/error.h"

namespace vopa::cmd::out {

// Insertion order kept: "command", "params", "ok" come first for a reader.
using Json = nlohmann::ordered_json;

inline constexpr const char* kFormatTexts[] = {"text", "json"};

// The global -o/--output flag, given to every command of the tree.
CLI::Option* AddFormatFlag(CLI::App* app);
bool IsFormatFlag(const CLI::Option* o);
bool IsJson();
// Options whose values must never be echoed (passwords).
void MarkSecret(CLI::Option* o);
// The key of a flag in "params" when the record calls the value otherwise
// than the flag does (-n of `volume create` is the volume): every command
// names a host "host", a volume "volume", a disk "device".
CLI::Option* NameParam(CLI::Option* o, std::string key);

// A leaf command starts: its path ("volume create") and the flags the caller
// gave, secrets left out, become "command" and "params".
void Begin(const CLI::App* leaf, std::string command);

// Where progress lines go: standard output in text mode, standard error in
// JSON mode.
std::FILE* ProgressStream();
template <class... A>
void Progress(fmt::format_string<A...> f, A&&... a) {
  fmt::print(ProgressStream(), f, std::forward<A>(a)...);
}

// Success: `text` as it is in text mode; `result` in JSON mode.
void Ok(std::string_view text, Json result = Json::object());
// A result told both ways; only the one asked for is made (a document may
// cost a read, as a disk's size or a row read back).
struct Rendered {
  std::function<std::string()> text;
  std::function<Json()> json;
};
void Ok(const Rendered& result);
// A document made before the change takes away what it shows (a row about
// to be deleted); null in text mode, which prints none.
Json DocumentBefore(const std::function<Json()>& make);
// "警告: <message>" in text mode; an entry of "warnings" in JSON mode.
void Warn(const std::string& message);
// A warning the text of the success already carries: only the document
// lists it.
void WarnInDocument(const std::string& message);

// "错误: <context>: <error>" in text mode; in JSON mode the error, with the
// kind it was made as.
void ReportError(std::string_view context, const verror::Error& e);
// "错误: <error>" in text mode.
void ReportError(const verror::Error& e);
// A refused record: "错误: <message>"; a parameter error (kind invalid) in
// JSON mode. True when there was a message, so the handler stops.
bool Reject(const std::string& message);
// A refusal only the text form makes (a table cannot show what a document
// can): as Reject in text mode, nothing in JSON mode.
bool RejectText(const std::string& message);
// The appliance lock was not taken: "错误: <error>".
void LockFailed(const verror::Error& e);
// A failure already told in text (or only relevant to JSON).
void MarkFailed(const verror::Error& e);

// This outcome fails the process in both modes (rebuild with failed items).
void FailProcess();
// An outcome that is no failure but a caller must see in the exit status
// (2: a rebuild would change something); a failure still exits 1.
void SetExitStatus(int status);

// Prints the JSON document (JSON mode, once a command began) and returns the
// exit status for the handler's outcome: in JSON mode 1 for a failure, and
// 128 + N for a command a signal N interrupted, whatever its outcome.
int Finish();

// The error as JSON: kind, code (null when it has none), message, detail.
Json ErrorJson(const verror::Error& e);

// A failure before any command ran (a word naming no command of a group, a
// configuration that cannot be loaded): the document for `command`, with
// the error as kind invalid. Text mode prints nothing here.
void FailCommand(std::string command, const verror::Error& e);

// Whether the words ask for JSON output, read before the command tree
// exists (a configuration that cannot be loaded is reported in that format).
bool JsonAsked(const std::vector<std::string>& words);
// JSON output without a parsed -o flag (see JsonAsked).
void SelectJson();

// Back to the state before any command (tests).
void ResetForTest();

}  // namespace vopa::cmd::out
