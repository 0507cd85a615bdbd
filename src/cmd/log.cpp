// `vopa log get`: the audit trail, newest first, one page at a time.
#include "audit/audit.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "utils/table.h"
#include "utils/text.h"
#include "vconfig/config.h"

namespace vopa::cmd::log {
namespace {

// The starting values are what a plain "log get" uses: the first page, twenty rows. initGetCmd
// also shows them in the help text, which takes them from here when the options are bound.
struct GetParams {
  std::string Keyword;
  int64_t Page = 1;
  int64_t PageSize = 20;
};
GetParams getParams;

// One page of the trail, both ways.
out::Rendered renderLogs(const audit::ListQuery& q, const audit::ListResult& res) {
  // Both callables refer to q and res instead of copying them, so the result must be used while
  // those live; runGet passes it straight to out::Ok.
  return {
      .text =
          [&] {
            // Tests the total, not this page's rows: a page past the end still prints the heading
            // with the true count, above a table without rows.
            if (res.Total == 0) return std::string("没有找到审计日志\n");
            std::vector<std::vector<std::string>> rows;
            rows.reserve(res.Items.size());
            // The table shortens the detail to 300 characters on one line; the JSON form below
            // gives it whole.
            for (const auto& l : res.Items)
              rows.push_back({std::to_string(l.ID), l.Operator, l.Module, l.Category, l.Action, l.Target, l.Result,
                              l.CreatedAt, compact(l.Detail, 300)});
            return fmt::format("\n审计日志列表 (共 {} 条) - 第 {} 页 / 每页 {} 条:\n", res.Total, q.Page, q.PageSize) +
                   utils::RenderTable({"ID", "操作人", "模块", "操作大类", "操作小类", "对象", "结果", "时间", "详情"},
                                      rows);
          },
      .json =
          [&] {
            // Made an array from the start, so that a page without rows is written as an empty
            // list and not as null.
            out::Json list = out::Json::array();
            for (const auto& l : res.Items)
              list.push_back({{"id", l.ID},
                              {"operator", l.Operator},
                              {"module", l.Module},
                              {"category", l.Category},
                              {"action", l.Action},
                              {"target", l.Target},
                              {"result", l.Result},
                              {"ok", l.Result == "成功"},
                              {"created_at", l.CreatedAt},
                              {"detail", l.Detail}});
            // Rounds up: 41 rows at 20 a page give (41 + 19) / 20 = 3 pages, and 40 rows give 59 /
            // 20 = 2.
            const int64_t pages = res.Total == 0 ? 0 : (res.Total + q.PageSize - 1) / q.PageSize;
            return out::Json{{"keyword", q.Keyword}, {"page", q.Page},   {"page_size", q.PageSize},
                             {"total", res.Total},   {"pages", pages},   {"logs", std::move(list)}};
          },
  };
}

void runGet(const vconfig::Config& cfg) {
  // The same query object goes to the rendering, so the page and size shown are those that were
  // asked for.
  audit::ListQuery q;
  q.Keyword = getParams.Keyword;
  q.Page = getParams.Page;
  q.PageSize = getParams.PageSize;
  auto res = audit::List(cfg.DBPath(), q);
  if (!res) {
    out::ReportError("查询审计日志失败", res.error());
    return;
  }
  out::Ok(renderLogs(q, *res));
}

void initGetCmd(CLI::App* get) {
  get->add_option("-k,--keyword", getParams.Keyword, "模糊检索关键字（在对象/详情中匹配）");
  get->add_option("-p,--page", getParams.Page, "页码（从 1 开始）")->capture_default_str();
  get->add_option("-s,--page-size", getParams.PageSize, "每页条数（1-200）")->capture_default_str();
}

}  // namespace

std::string compact(std::string text, int limit) {
  for (auto& c : text)
    if (c == '\n') c = ' ';
  text = utils::TrimSpace(text);
  // A limit of zero or less means no cut; the line feeds are replaced and the ends trimmed all the
  // same.
  if (limit <= 0) return text;
  // Count code points; cut after `limit` of them.
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them counts
    // characters, and a cut can only fall where a new character begins.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only when one more character follows the first `limit`: "abcd" with limit 3 becomes
    // "abc...", while "abc" leaves the loop and is returned whole. The dots come on top of the
    // limit.
    if (count == limit) return text.substr(0, i) + "...";
    ++count;
  }
  return text;
}

const Handler kGet{runGet, [](CLI::App* c, const vconfig::Config&) { initGetCmd(c); }};

}  // namespace vopa::cmd::log
