#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "utils/log.h"
#include "vconfig/config.h"

namespace vopa::cmd {
namespace {

std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// The command as a document names it: the path without "vopa", empty for
// the root.
std::string commandWords(const CLI::App* app) {
  const std::string path = commandPath(app);
  const size_t space = path.find(' ');
  return space == std::string::npos ? "" : path.substr(space + 1);
}

std::string flagLabel(const CLI::Option* o) {
  std::string label;
  if (!o->get_snames().empty())
    label = "-" + o->get_snames()[0] + ", ";
  else
    label = "    ";
  if (!o->get_lnames().empty()) label += "--" + o->get_lnames()[0];
  if (o->get_items_expected_max() != 0) {
    const std::string t = o->get_type_name();
    label += (t == "INT") ? " int" : " string";
  }
  return label;
}

std::string usageAndFlags(const CLI::App* app) {
  std::string out = "Usage:\n";
  // Commands in no group (the completion generator) stay out of help.
  const auto subs = app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  const std::string path = commandPath(app);
  if (app->get_parent() == nullptr) out += "  " + path + " [flags]\n";
  if (subs.empty())
    out += "  " + path + " [flags]\n";
  else
    out += "  " + path + " [command]\n";
  if (!subs.empty()) {
    std::vector<const CLI::App*> sorted(subs.begin(), subs.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    size_t w = 0;
    for (auto* s : sorted) w = std::max(w, s->get_name().size());
    out += "\nAvailable Commands:\n";
    for (auto* s : sorted)
      out += "  " + s->get_name() + std::string(w - s->get_name().size() + 3, ' ') + s->get_description() + "\n";
  }
  // The output format is every command's flag; below the root it is listed
  // apart, as a global one.
  std::vector<std::pair<std::string, std::string>> flags, global;
  for (const CLI::Option* o : app->get_options()) {
    std::string desc = o->get_description();
    if (o == app->get_help_ptr()) desc = "help for " + app->get_name();
    auto& list = (out::IsFormatFlag(o) && app->get_parent() != nullptr) ? global : flags;
    list.emplace_back(flagLabel(o), desc);
  }
  auto section = [&out](const char* title, std::vector<std::pair<std::string, std::string>>& list) {
    if (list.empty()) return;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      auto key = [](const std::string& l) { return l.substr(l.find("--")); };
      return key(a.first) < key(b.first);
    });
    size_t w = 0;
    for (auto& f : list) w = std::max(w, f.first.size());
    out += fmt::format("\n{}:\n", title);
    for (auto& [l, d] : list) out += "  " + l + std::string(w - l.size() + 3, ' ') + d + "\n";
  };
  section("Flags", flags);
  section("Global Flags", global);
  if (!subs.empty()) out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  return out;
}

class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override { return HelpText(app); }
};

// Words left over after a command: plain words are ignored, flags are not.
void rejectUnknownFlags(CLI::App* app) {
  for (const auto& x : app->remaining())
    if (x.size() > 1 && x[0] == '-') throw CLI::ExtrasError(app->get_name(), std::vector<std::string>{x});
}

CLI::App* configure(CLI::App* app) {
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "help for " + app->get_name());
  app->allow_extras();
  out::AddFormatFlag(app);
  return app;
}

constexpr const char* kRootDescription = "VOPA是一个命令行工具，提供模块化的命令结构";

struct RootState {
  CLI::App app{"VOPA CLI工具", "vopa"};
  bool version = false;
};
RootState& root() {
  static RootState r;
  return r;
}

// The word after a group that names none of its commands.
std::string& strayWord() {
  static std::string w;
  return w;
}

void printVersion(const vconfig::Config& cfg) {
  out::Begin(nullptr, "version");
  out::Ok(fmt::format("vopa.version: {}\n", cfg.Version.Version), {{"version", cfg.Version.Version}});
  std::exit(out::Finish());
}

// How many following words a flag written as `w` takes as its value on `app`
// (0 for a flag without value, a value inside the word, or an unknown flag,
// which the parser reports itself).
size_t valueWords(const CLI::App* app, const std::string& w) {
  if (w.starts_with("--")) {
    if (w.find('=') != std::string::npos) return 0;
    const CLI::Option* o = app->get_option_no_throw(w);
    return (o != nullptr && o->get_items_expected_min() > 0) ? 1 : 0;
  }
  // -abc bundles short flags; the first one taking a value takes the rest of
  // the word, or the next word when nothing is left.
  for (size_t i = 1; i < w.size(); ++i) {
    const CLI::Option* o = app->get_option_no_throw(std::string("-") + w[i]);
    if (o == nullptr) return 0;
    if (o->get_items_expected_min() > 0) return i + 1 < w.size() ? 0 : 1;
  }
  return 0;
}

// Written as a flag, as the parser reads it ("-" alone and "-5" are words).
bool looksLikeFlag(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9');
}

CLI::App* subcommandNamed(CLI::App* app, const std::string& w) {
  auto subs = app->get_subcommands([&w](CLI::App* s) { return s->check_name(w); });
  return subs.empty() ? nullptr : subs.front();
}

bool isLeaf(CLI::App* app) { return app->get_subcommands([](CLI::App*) { return true; }).empty(); }

// Reported like the parser's own errors, with the usage of `cmd`.
struct SelectionError {
  std::string message;
  const CLI::App* cmd;
};

// Command selection, done here rather than by CLI11: CLI11 matches a later
// word against the sub-commands of every parent, so `host get delete -n h1`
// would run both handlers. Selection ends at the first word that names no
// sub-command of the command reached so far (or at "--"). After a group that
// word means the group's help; after a leaf it and every later plain word is
// an ignored extra. The parser then sees only the command words and the
// flags, so it can select nothing else.
std::expected<std::vector<std::string>, SelectionError> selectCommand(CLI::App* root,
                                                                      const std::vector<std::string>& words) {
  std::vector<std::string> out;
  CLI::App* cur = root;
  std::string unknownFlag;  // an unknown flag of the command reached so far
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (looksLikeFlag(w)) {
      const size_t n = std::min(valueWords(cur, w), words.size() - i - 1);
      if (cur->get_option_no_throw(w.starts_with("--") ? w.substr(0, w.find('=')) : w.substr(0, 2)) == nullptr &&
          unknownFlag.empty())
        unknownFlag = w;
      out.insert(out.end(), words.begin() + i, words.begin() + i + 1 + n);
      i += n;
      continue;
    }
    CLI::App* sub = subcommandNamed(cur, w);
    if (sub == nullptr) break;
    // A flag the passed group does not know would otherwise be dropped once
    // its sub-command takes over.
    if (!unknownFlag.empty()) return std::unexpected(
          SelectionError{CLI::ExtrasError(cur->get_name(), std::vector<std::string>{unknownFlag}).what(), cur});
    out.push_back(w);
    cur = sub;
  }
  if (i == words.size()) return out;
  if (!isLeaf(cur)) {
    // The root has no help for a stray word: it is an unknown command.
    if (cur == root && words[i] != "--") out.push_back(words[i]);
    if (words[i] != "--") strayWord() = words[i];
    // The words after it are dropped, but JSON asked for there still means
    // a script waits for a document.
    if (words[i] != "--" && out::JsonAsked({words.begin() + i + 1, words.end()}))
      out.insert(out.end(), {"-o", "json"});
    return out;
  }
  // After a leaf: flags still count, plain words and all after "--" do not.
  for (; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (!looksLikeFlag(w)) continue;
    const size_t n = std::min(valueWords(cur, w), words.size() - i - 1);
    out.insert(out.end(), words.begin() + i, words.begin() + i + 1 + n);
    i += n;
  }
  return out;
}

// Words the parser refused (a missing or unknown flag, a bad value, an
// unknown command): the usage on standard error, or in JSON mode a document
// of kind invalid, so that a script never has to read the usage text.
int reportParseError(const std::string& msg, const CLI::App* cmd, const std::vector<std::string>& words) {
  if (out::IsJson() || out::JsonAsked(words)) {
    out::SelectJson();
    out::FailCommand(commandWords(cmd), verror::ErrParam.WrapMsg(msg));
    return out::Finish();
  }
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n{}\n{}\n", msg, usageAndFlags(cmd), msg);
  return 1;
}

// The deepest command the parser had reached.
const CLI::App* selectedCommand(const CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.back();
  }
}

// The tree from the command table, in its order; a parent comes before its
// commands.
void buildTree(CLI::App* root, const vconfig::Config& cfg) {
  std::map<std::string, CLI::App*, std::less<>> nodes{{"", root}};
  for (const CommandEntry& c : Commands()) {
    const std::string_view path = c.path;
    const size_t space = path.rfind(' ');
    CLI::App* parent = nodes.at(std::string(space == std::string_view::npos ? "" : path.substr(0, space)));
    const std::string name(space == std::string_view::npos ? path : path.substr(space + 1));
    const Handler* h = c.handler;
    CLI::App* made = nullptr;
    switch (c.runner) {
      case Runner::Group: made = AddGroup(parent, name, c.summary); break;
      case Runner::Generator:
        made = parent->add_subcommand(name, c.summary);
        made->group("");  // hidden from help
        if (h != nullptr && h->generate != nullptr)
          made->callback([root, gen = h->generate] { PrintRaw(gen(root)); });
        break;
      default: made = AddLeaf(parent, name, c.summary, cfg, h->run); break;
    }
    if (h != nullptr && h->bind != nullptr) h->bind(made, cfg);
    nodes.emplace(path, made);
  }
}

}  // namespace

std::string HelpText(const CLI::App* app) {
  std::string out;
  const CommandEntry* entry = FindCommand(commandWords(app));
  const char* description = app->get_parent() == nullptr ? kRootDescription : entry ? entry->description : "";
  if (*description != '\0') out += std::string(description) + "\n\n";
  return out + usageAndFlags(app);
}

CLI::App* AddGroup(CLI::App* parent, const std::string& name, const std::string& summary) {
  CLI::App* g = configure(parent->add_subcommand(name, summary));
  g->callback([g] {
    if (!g->get_subcommands().empty()) return;
    rejectUnknownFlags(g);
    if (!out::IsJson()) {
      PrintRaw(HelpText(g));
      return;
    }
    // A script gets a failure, not the help it did not ask for.
    const std::string path = commandWords(g);
    const std::string& word = strayWord();
    out::FailCommand(path, verror::ErrParam.WrapMsg(
                               word.empty() ? fmt::format("\"{}\" 缺少子命令", path)
                                            : fmt::format("unknown command \"{}\" for \"{}\"", word, commandPath(g))));
  });
  return g;
}

CLI::App* AddLeaf(CLI::App* parent, const std::string& name, const std::string& summary,
                  std::function<void()> handler) {
  CLI::App* leaf = configure(parent->add_subcommand(name, summary));
  leaf->callback([leaf, handler = std::move(handler)] {
    rejectUnknownFlags(leaf);
    out::Begin(leaf, commandWords(leaf));
    handler();
  });
  return leaf;
}

CLI::App* AddLeaf(CLI::App* parent, const std::string& name, const std::string& summary,
                  const vconfig::Config& cfg, void (*handler)(const vconfig::Config&)) {
  return AddLeaf(parent, name, summary, [&cfg, handler] { handler(cfg); });
}

CLI::App& InitCommands(const vconfig::Config& cfg) {
  RootState& r = root();
  CLI::App* app = &r.app;
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "help for vopa");
  app->add_flag("-v,--version", r.version, "show the cli version");
  out::AddFormatFlag(app);
  buildTree(app, cfg);
  app->callback([app, &r, &cfg] {
    if (!app->get_subcommands().empty()) return;
    if (r.version) {
      printVersion(cfg);
      return;
    }
    if (out::IsJson()) {
      // As for a group: a script gets a failure, not the help.
      out::FailCommand("", verror::ErrParam.WrapMsg("\"vopa\" 缺少子命令"));
      return;
    }
    PrintRaw(HelpText(app));
  });
  return *app;
}

int Execute(int argc, char** argv) {
  CLI::App& app = root().app;
  // "--name=" means an empty value; CLI11 would take the next word instead.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      a.pop_back();
      words.push_back(std::move(a));
      words.emplace_back();
      continue;
    }
    words.push_back(std::move(a));
  }
  auto selected = selectCommand(&app, words);
  if (!selected) return reportParseError(selected.error().message, selected.error().cmd, words);
  std::vector<std::string> args(selected->rbegin(), selected->rend());  // CLI11 takes them reversed
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* sel = selectedCommand(&app);
    PrintRaw(HelpText(sel));
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    const CLI::App* sel = selectedCommand(&app);
    if (sel == &app && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !app.remaining().empty() &&
        app.remaining().front()[0] != '-')
      msg = fmt::format("unknown command \"{}\" for \"vopa\"", app.remaining().front());
    return reportParseError(msg, sel, words);
  }
  return out::Finish();
}

void ReportConfigFailure(const verror::Error& e, int argc, char** argv) {
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (out::JsonAsked(words)) {
    // The command words as far as they can be told without the tree: the
    // leading plain words, at most a group and its command.
    std::string command;
    for (size_t i = 0, n = 0; i < words.size() && n < 2; ++i) {
      if (words[i] == "-o" || words[i] == "--output") {
        ++i;
        continue;
      }
      if (words[i].starts_with("-")) {
        if (words[i].starts_with("-o") || words[i].starts_with("--output=")) continue;
        break;
      }
      command += (n++ == 0 ? "" : " ") + words[i];
    }
    out::SelectJson();
    out::FailCommand(command, verror::Error::Plain("加载配置失败").WrapMsg(e.text()));
    (void)out::Finish();
  } else {
    Print("错误: 加载配置失败: {}\n", e.text());
  }
  utils::SetLogOutput(stderr);
  utils::ProcessLog().errorf("无法加载配置文件. [err={}]", e.text());
}

void initLog(const vconfig::Config& c) {
  const utils::Logger& log = utils::ProcessLog();
  std::string levelText = c.Log.Level.empty() ? "warn" : c.Log.Level;
  auto level = utils::ParseLevel(levelText);
  if (!level) {
    utils::SetLogOutput(stderr);
    log.warnf("无效的日志级别描述. [description={}], 使用默认级别 warn", c.Log.Level);
    level = utils::Level::Warn;
  }
  utils::SetLogLevel(*level);
  if (!c.Log.FilePath.empty()) {
    std::FILE* f = nullptr;
    int fd = ::open(c.Log.FilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) f = ::fdopen(fd, "a");
    if (f == nullptr) {
      const std::string err = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      utils::SetLogOutput(stderr);
      log.errorf("无法打开日志文件. [file={}] [err=open {}: {}]", c.Log.FilePath, c.Log.FilePath, err);
      std::exit(1);
    }
    utils::SetLogOutput(f);
  } else {
    std::FILE* devnull = std::fopen("/dev/null", "w");
    utils::SetLogOutput(devnull);  // nullptr when it cannot be opened: output discarded
  }
}

}  // namespace vopa::cmd
