#include "utils/table.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>

namespace vopa::utils {
namespace {

std::string expandTabs(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t')
      out += "    ";
    else
      out += c;
  }
  return out;
}

std::string upperLatin(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool isNumber(const std::string& s) {
  static const RE2 re(R"(^-?\d+(\.\d+)?$)");
  return RE2::FullMatch(s, re);
}

}  // namespace

size_t DisplayWidth(const std::string& s) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // invalid byte: count it as one column and move on
      ++width;
      ++p;
      --left;
      continue;
    }
    int w = utf8proc_charwidth(cp);
    if (w > 0) width += static_cast<size_t>(w);
    p += n;
    left -= n;
  }
  return width;
}

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  const size_t cols = header.size();
  std::vector<std::string> head;
  for (const auto& h : header) head.push_back(upperLatin(expandTabs(h)));
  std::vector<std::vector<std::string>> body;
  body.reserve(rows.size());
  for (const auto& r : rows) {
    std::vector<std::string> row(cols);
    for (size_t c = 0; c < cols && c < r.size(); ++c) row[c] = expandTabs(r[c]);
    body.push_back(std::move(row));
  }
  std::vector<size_t> width(cols, 0);
  std::vector<bool> numeric(cols, !body.empty());
  for (size_t c = 0; c < cols; ++c) {
    width[c] = DisplayWidth(head[c]);
    for (const auto& row : body) {
      width[c] = std::max(width[c], DisplayWidth(row[c]));
      if (numeric[c] && !isNumber(row[c])) numeric[c] = false;
    }
  }
  std::string rule = "+";
  for (size_t c = 0; c < cols; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t c = 0; c < cols; ++c) {
      size_t pad = width[c] - DisplayWidth(cells[c]);
      out += ' ';
      if (numeric[c]) out += std::string(pad, ' ') + cells[c];
      else out += cells[c] + std::string(pad, ' ');
      out += " |";
    }
    return out + "\n";
  };
  std::string out = rule + line(head) + rule;
  for (const auto& row : body) out += line(row);
  out += rule;
  return out;
}

}  // namespace vopa::utils
