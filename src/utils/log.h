// Process-wide levelled logger writing key=value lines, and the per-component
// children that add the `module` field. The level test happens before any
// formatting, so a disabled line costs nothing.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vopa::utils {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Accepts the level names without regard to case ("warning" for warn).
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

void SetLogLevel(Level l);
Level LogLevel();
// Sink for every line; nullptr discards. The logger does not own the file.
void SetLogOutput(std::FILE* f);

// time="..." level=... msg="..." [module=...]
std::string FormatLogLine(std::string_view time, Level l, std::string_view msg, std::string_view module);
// Quotes a value when it holds anything outside A-Za-z0-9+-./@^_.
std::string QuoteLogValue(std::string_view v);

class Logger {
 public:
  explicit Logger(std::string module = "") : module_(std::move(module)) {}

  bool enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(LogLevel()); }
  void write(Level l, std::string_view msg) const;

  template <class... A>
  void log(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(l)) write(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void errorf(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A> void warnf(fmt::format_string<A...> f, A&&... a) const { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void infof(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void debugf(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void tracef(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }

 private:
  std::string module_;
};

// The component children.
const Logger& ProcessLog();
const Logger& UtilsLog();
const Logger& AuditLog();
const Logger& VnasLog();

}  // namespace vopa::utils
