// The common look of the query commands' tables: ASCII box, header in upper
// case, widths in terminal columns, numeric columns right-aligned.
#pragma once

#include <string>
#include <vector>

namespace vopa::utils {

// The rendered table, ending with a line break.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// Terminal display columns of UTF-8 text (East Asian wide characters count two).
size_t DisplayWidth(const std::string& s);

}  // namespace vopa::utils
