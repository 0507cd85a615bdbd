/*
 * Lays out rows of text as a boxed table whose columns line up on a terminal. RenderTable first
 * flattens header and rows into one array of cells, row after row, then takes each column's width
 * and alignment from that array, and only then writes the lines. DisplayWidth supplies the widths,
 * so padding counts terminal columns and not bytes.
 */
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

// Only a to z change; the bytes of a multi-byte UTF-8 character are all 0x80 or above and pass
// through untouched.
std::string upperLatin(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Called only while a column still looks numeric, so a text column costs
// one match.
bool isNumber(const std::string& s) {
  static const RE2 re(R"(-?\d+(\.\d+)?)");
  return RE2::FullMatch(s, re);
}

}  // namespace

size_t DisplayWidth(const std::string& s) {
  // Plain ASCII needs no Unicode tables: printable characters are one
  // column, control characters none.
  size_t ascii = 0;
  bool plain = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      plain = false;
      break;
    }
    if (c >= 0x20 && c != 0x7f) ++ascii;
  }
  if (plain) return ascii;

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
    // Combining marks and other characters of width 0 add nothing.
    if (w > 0) width += static_cast<size_t>(w);
    p += n;
    left -= n;
  }
  return width;
}

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  const size_t cols = header.size();
  // Cells are copied only when they hold a tab; widths are measured once.
  struct Cell {
    const std::string* text;
    size_t width;
  };
  std::vector<std::string> expanded;
  auto cell = [&](const std::string& raw, bool upper) -> Cell {
    if (upper || raw.find('\t') != std::string::npos) {
      expanded.push_back(upper ? upperLatin(expandTabs(raw)) : expandTabs(raw));
      // A null text marks a cell stored in `expanded`, and width holds its index there until the
      // loop below replaces both. A pointer taken here would dangle as soon as a later push_back
      // moved the strings.
      return {nullptr, expanded.size() - 1};
    }
    return {&raw, 0};
  };
  const std::string empty;
  std::vector<Cell> cells;
  cells.reserve((rows.size() + 1) * cols);
  for (const auto& h : header) cells.push_back(cell(h, true));
  // A short row is filled up with empty cells and a long one is cut at the header's length, so
  // cell c of line r is at r * cols + c.
  for (const auto& r : rows)
    for (size_t c = 0; c < cols; ++c) cells.push_back(c < r.size() ? cell(r[c], false) : Cell{&empty, 0});
  // Pointers into `expanded` are taken only now that it has stopped growing.
  for (auto& x : cells) {
    if (x.text == nullptr) x.text = &expanded[x.width];
    x.width = DisplayWidth(*x.text);
  }

  std::vector<size_t> width(cols, 0);
  // With no rows there is nothing to judge by, and the columns stay left-aligned.
  std::vector<bool> numeric(cols, !rows.empty());
  for (size_t i = 0; i < cells.size(); ++i) {
    const size_t c = i % cols;
    width[c] = std::max(width[c], cells[i].width);
    // The header line (i < cols) has no say in the alignment. An empty cell is not a number, so
    // one missing value makes its column left-aligned.
    if (i >= cols && numeric[c] && !isNumber(*cells[i].text)) numeric[c] = false;
  }
  std::string rule = "+";
  // Two more dashes than the width cover the blank on either side of the text: widths 2 and 3 give
  // +----+-----+.
  for (size_t c = 0; c < cols; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";

  size_t total = rule.size() * 3;
  for (const auto& x : cells) total += x.text->size() + 3;
  std::string out;
  out.reserve(total + (rows.size() + 1) * rule.size());
  auto line = [&](size_t first) {
    out += '|';
    for (size_t c = 0; c < cols; ++c) {
      const Cell& x = cells[first + c];
      const size_t pad = width[c] - x.width;
      out += ' ';
      if (numeric[c]) out.append(pad, ' ');
      out += *x.text;
      if (!numeric[c]) out.append(pad, ' ');
      out += " |";
    }
    out += '\n';
  };
  out += rule;
  line(0);
  out += rule;
  for (size_t r = 0; r < rows.size(); ++r) line((r + 1) * cols);
  out += rule;
  return out;
}

}  // namespace vopa::utils
