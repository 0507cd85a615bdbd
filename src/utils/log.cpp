/*
 * Builds one text line per log call and writes it to a single process-wide sink that holds the
 * level and the output file. Logger tests the level in the header, then write adds the local time
 * and the module, has FormatLogLine quote the values, and flushes the line at once.
 */
#include "utils/log.h"

#include <strings.h>

#include <ctime>

namespace vopa::utils {
namespace {

struct Sink {
  Level level = Level::Info;  // until the set-up chooses one
  std::FILE* out = stderr;
};
Sink& sink() {
  static Sink s;
  return s;
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC; an offset of -16200 gives the sign '-', 16200 / 3600 = 4 and 1800 / 60 =
  // 30, hence "-04:30".
  long off = tm.tm_gmtoff;
  std::string s(buf);
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char z[40];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + z;
}

bool plainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  static constexpr std::pair<const char*, Level> names[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace}};
  // The lengths are compared first, because strncasecmp over the length of name alone would take
  // "err" for "error".
  for (const auto& [n, l] : names)
    if (name.size() == std::char_traits<char>::length(n) && strncasecmp(name.data(), n, name.size()) == 0) return l;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  // Indexed by the enum's value, so the order here must follow the order of Level.
  static constexpr std::string_view names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return names[static_cast<int>(l)];
}

void SetLogLevel(Level l) { sink().level = l; }
Level LogLevel() { return sink().level; }
void SetLogOutput(std::FILE* f) { sink().out = f; }

std::string QuoteLogValue(std::string_view v) {
  bool plain = true;
  for (unsigned char c : v)
    if (!plainChar(c)) {
      plain = false;
      break;
    }
  // An empty value counts as plain and comes back empty, without quotes.
  if (plain) return std::string(v);
  std::string q = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        // Control characters are escaped so that a value cannot break its line; bytes from 0x80 up
        // pass unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          q += fmt::format("\\x{:02x}", c);
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

std::string FormatLogLine(std::string_view time, Level l, std::string_view msg, std::string_view module) {
  std::string line = "time=" + QuoteLogValue(time) + " level=" + std::string(LevelName(l)) + " msg=" + QuoteLogValue(msg);
  if (!module.empty()) line += " module=" + QuoteLogValue(module);
  line += '\n';
  return line;
}

void Logger::write(Level l, std::string_view msg) const {
  std::FILE* out = sink().out;
  if (out == nullptr) return;
  const std::string line = FormatLogLine(nowRFC3339(), l, msg, module_);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

const Logger& ProcessLog() {
  // Built on first use, so the loggers also work during the start-up of other static objects.
  static const Logger l("process");
  return l;
}
const Logger& UtilsLog() {
  static const Logger l("utils");
  return l;
}
const Logger& AuditLog() {
  static const Logger l("audit");
  return l;
}
const Logger& VnasLog() {
  static const Logger l("vnas");
  return l;
}

}  // namespace vopa::utils
