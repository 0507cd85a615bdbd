/*
 * Reads a mount table in blocks, joins the bytes into lines and hands each line's first three
 * fields, unescaped, to a visitor that can stop the walk. Splitting comes before unescaping, so
 * that a blank written as an octal escape does not divide a path.
 */
#include "utils/mounts.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vopa::utils {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The views point into the given line and are valid only as long as its text is unchanged.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string UnescapeMountField(std::string_view s) {
  static const RE2 escape(R"(\\([0-7]{3}))");
  std::string out;
  re2::StringPiece rest(s.data(), s.size());
  const char* last = s.data();
  std::string digits;
  while (RE2::FindAndConsume(&rest, escape, &digits)) {
    // An escape is four characters long, so its backslash lies four before the remaining text. For
    // "a\040b" this appends "a", then the blank for octal 40; "b" follows after the loop.
    const char* at = rest.data() - 4;
    out.append(last, at);
    out += static_cast<char>(std::stoi(digits, nullptr, 8));
    last = rest.data();
  }
  out.append(last, s.data() + s.size());
  return out;
}

Status ForEachMount(const std::string& path, const std::function<bool(const MountEntry&)>& visit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return FailText(fmt::format("打开 {} 失败: open {}: {}", path, path, std::strerror(errno)));

  // True when `visit` is done.
  auto line = [&](std::string_view text) {
    auto fs = fields(text);
    if (fs.size() < 3) return false;
    return visit(MountEntry{UnescapeMountField(fs[0]), UnescapeMountField(fs[1]), UnescapeMountField(fs[2])});
  };

  // Kept across reads, as a line may begin in one block and end in the next.
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailText(fmt::format("读取 {} 失败: read {}: {}", path, path, std::strerror(errno)));
    }
    if (n == 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') {
        if (text.size() == kMaxMountsLine)
          return FailText(fmt::format("读取 {} 失败: line longer than {} bytes", path, kMaxMountsLine));
        text += buf[k];
        continue;
      }
      if (line(text)) return {};
      text.clear();
    }
  }
  // A last line without a line feed still counts; its answer does not matter, as nothing follows.
  if (!text.empty()) line(text);
  return {};
}

}  // namespace vopa::utils
