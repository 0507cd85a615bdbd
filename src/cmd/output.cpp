/*
 * Gathers a command's outcome in one process-wide State and turns it into an exit status and, in
 * JSON mode, a single document. Building the command tree registers format flags, secrets and
 * renamed keys first, and Begin reads these to record the command and its params. After that the
 * outcome calls print at once in text mode, while in JSON mode they store a result, warnings or
 * the first error. Finish must come last, as it alone writes the document.
 */
#include "cmd/output.h"

#include <charconv>
#include <optional>
#include <map>
#include <set>
#include <vector>

#include "cmd/cli.h"
#include "utils/interrupt.h"

namespace vopa::cmd::out {
namespace {

struct State {
  std::string format = "text";
  std::set<const CLI::Option*> formatFlags;
  std::set<const CLI::Option*> secrets;
  std::map<const CLI::Option*, std::string> paramNames;
  bool began = false;
  std::string command;
  Json params = Json::object();
  Json result = Json::object();
  std::vector<std::string> warnings;
  std::optional<Json> error;
  bool processFailed = false;
  int status = 0;
};
// One object at one address for the whole run: the parser writes the chosen format straight into
// its format string, which every -o flag shares.
State& state() {
  static State s;
  return s;
}

// "--page-size" -> "page_size": keys a caller can write without quoting.
std::string paramKey(const CLI::Option* o) {
  if (auto it = state().paramNames.find(o); it != state().paramNames.end()) return it->second;
  std::string k = !o->get_lnames().empty() ? o->get_lnames()[0] : o->get_snames().at(0);
  for (char& c : k)
    if (c == '-') c = '_';
  return k;
}

Json paramValue(const CLI::Option* o) {
  if (o->get_items_expected_max() == 0) return true;
  if (o->get_expected_max() > 1) return o->results();  // a repeatable option: every value
  const std::string v = o->results().empty() ? "" : o->results().back();
  if (o->get_type_name() == "INT") {
    // A number only when the whole text is one: "12" becomes 12, while "12x" stops early and stays
    // a string, as does a value beyond 64 bits.
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) return n;
  }
  return v;
}

void record(const verror::Error& e) {
  State& s = state();
  if (!s.error) s.error = ErrorJson(e);  // the first failure is the outcome
}

}  // namespace

CLI::Option* AddFormatFlag(CLI::App* app) {
  CLI::Option* o = app->add_option("-o,--output", state().format, "输出格式: text 或 json")
                       ->check(CLI::IsMember({kFormatTexts[0], kFormatTexts[1]}))
                       ->default_str("text");
  state().formatFlags.insert(o);
  return o;
}

bool IsFormatFlag(const CLI::Option* o) { return state().formatFlags.contains(o); }
bool IsJson() { return state().format == "json"; }
void MarkSecret(CLI::Option* o) { state().secrets.insert(o); }
CLI::Option* NameParam(CLI::Option* o, std::string key) {
  state().paramNames[o] = std::move(key);
  return o;
}

void Begin(const CLI::App* leaf, std::string command) {
  State& s = state();
  s.began = true;
  s.command = std::move(command);
  s.params = Json::object();
  if (leaf == nullptr) return;
  for (const CLI::Option* o : leaf->get_options()) {
    // A count of 0 means the caller did not give the flag, so defaults stay out of params. Secrets
    // are skipped before paramValue reads them.
    if (o == leaf->get_help_ptr() || IsFormatFlag(o) || s.secrets.contains(o) || o->count() == 0) continue;
    s.params[paramKey(o)] = paramValue(o);
  }
}

std::FILE* ProgressStream() { return IsJson() ? stderr : stdout; }

void Ok(std::string_view text, Json result) {
  if (!IsJson()) {
    PrintRaw(std::string(text));
    return;
  }
  state().result = std::move(result);
}

void Ok(const Rendered& result) {
  if (!IsJson()) {
    PrintRaw(result.text());
    return;
  }
  state().result = result.json();
}

Json DocumentBefore(const std::function<Json()>& make) { return IsJson() ? make() : Json(nullptr); }

void WarnInDocument(const std::string& message) {
  if (IsJson()) state().warnings.push_back(message);
}

void Warn(const std::string& message) {
  if (!IsJson()) {
    Print("警告: {}\n", message);
    return;
  }
  state().warnings.push_back(message);
}

Json ErrorJson(const verror::Error& e) {
  Json j = Json::object();
  j["kind"] = verror::KindName(e.kind());
  j["code"] = e.Code() ? Json(*e.Code()) : Json(nullptr);
  j["message"] = e.Message();
  j["detail"] = e.Err() ? e.Err()->text() : e.WrapMessage();
  return j;
}

void ReportError(std::string_view context, const verror::Error& e) {
  if (!IsJson()) {
    Print("错误: {}: {}\n", context, e.text());
    return;
  }
  record(e);
}

void ReportError(const verror::Error& e) {
  if (!IsJson()) {
    Print("错误: {}\n", e.text());
    return;
  }
  record(e);
}

bool Reject(const std::string& message) {
  if (message.empty()) return false;
  if (!IsJson())
    Print("错误: {}\n", message);
  else
    record(verror::ErrParam.WrapMsg(message));
  return true;
}

// In JSON mode this returns false before Reject can record an error, so the handler goes on.
bool RejectText(const std::string& message) { return !IsJson() && Reject(message); }

void LockFailed(const verror::Error& e) { ReportError(e); }

void MarkFailed(const verror::Error& e) {
  if (IsJson()) record(e);
}

void SelectJson() { state().format = kFormatTexts[1]; }

void FailCommand(std::string command, const verror::Error& e) {
  if (!IsJson()) return;
  // Marks a command as begun; without it Finish would return before printing the document.
  Begin(nullptr, std::move(command));
  record(e.As(verror::Kind::Invalid));
}

bool JsonAsked(const std::vector<std::string>& words) {
  bool json = false;
  // "-o json", "-ojson" and "--output=json" all count, and "-o json --output=text" ends as false.
  // A last "-o" with no word after it gives an empty value, so false too.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    std::string value;
    if ((w == "-o" || w == "--output") && i + 1 < words.size())
      value = words[++i];
    else if (w.starts_with("--output="))
      value = w.substr(9);
    else if (w.starts_with("-o") && !w.starts_with("--"))
      value = w.substr(2);
    else
      continue;
    json = value == "json";  // the last one given counts, as for the parser
  }
  return json;
}

void FailProcess() { state().processFailed = true; }
void SetExitStatus(int status) { state().status = status; }

int Finish() {
  State& s = state();
  // FailProcess outranks SetExitStatus: a status of 2 becomes 1. In text mode a reported error
  // alone does not change the status.
  const int status = s.processFailed ? 1 : s.status;
  if (!IsJson()) {
    std::fflush(stdout);
    return status;
  }
  // A generator command runs without Begin, so no document follows the text it printed.
  if (!s.began) return status;
  Json doc = Json::object();
  doc["command"] = s.command;
  doc["params"] = s.params;
  doc["ok"] = !s.error.has_value();
  // A success has "result" even when it is empty; a failure has it only when Ok stored something,
  // as a rebuild with failed items does.
  if (!s.error || !s.result.empty()) doc["result"] = s.result;
  if (s.error) doc["error"] = *s.error;
  if (!s.warnings.empty()) doc["warnings"] = s.warnings;
  // Text from the database or an outside program may hold bytes that are
  // not UTF-8; they are replaced rather than failing the whole document.
  PrintRaw(doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  std::fflush(stdout);
  // The signal is the one exit status of an interrupted command, done or
  // undone; the document says which.
  if (utils::Interrupted()) return 128 + utils::InterruptSignal();
  // An error wins over a status of 2 and gives 1; a signal wins over both, SIGINT (2) giving 130.
  return s.error ? 1 : status;
}

// Assigns into the same object, so flags stay bound to format, but the registered flags, secrets
// and names are forgotten too.
void ResetForTest() { state() = State{}; }

}  // namespace vopa::cmd::out
