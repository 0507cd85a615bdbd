// The command table against the tree built from it and the audit table of
// docs/operations.md.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "cmd/cli.h"
#include "cmd/commands.h"
#include "test_support.h"
#include "vconfig/config.h"

using vopa::cmd::CommandEntry;
using vopa::cmd::Runner;

namespace {

const CLI::App* nodeAt(const CLI::App* root, std::string_view path) {
  const CLI::App* app = root;
  while (!path.empty()) {
    const size_t space = path.find(' ');
    const std::string word(path.substr(0, space));
    auto subs = app->get_subcommands([&word](const CLI::App* s) { return s->get_name() == word; });
    if (subs.empty()) return nullptr;
    app = subs.front();
    path = space == std::string_view::npos ? "" : path.substr(space + 1);
  }
  return app;
}

bool writesRows(Runner r) {
  return r == Runner::Change || r == Runner::Unlocked || r == Runner::Sweep || r == Runner::Apply;
}

}  // namespace

// Each command's place and texts come from its row; the runner kind says
// whether it has a handler and audit wording.
TEST(CommandTable, TheTreeIsTheTable) {
  static const vopa::vconfig::Config cfg;
  const CLI::App& root = vopa::cmd::InitCommands(cfg);
  std::set<std::string> seen;
  for (const CommandEntry& c : vopa::cmd::Commands()) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(seen.insert(c.path).second) << "twice in the table";
    const std::string_view path = c.path;
    const size_t space = path.rfind(' ');
    if (space != std::string_view::npos) {
      EXPECT_TRUE(seen.count(std::string(path.substr(0, space)))) << "its group comes first";
    }
    const CLI::App* node = nodeAt(&root, path);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_description(), c.summary);
    EXPECT_EQ(node->get_group().empty(), c.runner == Runner::Generator) << "hidden exactly when a generator";
    if (c.runner != Runner::Group && c.runner != Runner::Generator) {
      ASSERT_NE(c.handler, nullptr);
      EXPECT_NE(c.handler->run, nullptr);
      EXPECT_TRUE(vopa::cmd::HelpText(node).starts_with(std::string(c.description) + "\n\nUsage:\n"));
    }
    EXPECT_EQ(!c.audit.empty(), writesRows(c.runner)) << "audit wording exactly for what changes state";
  }
  // Nothing in the tree that the table does not name.
  size_t nodes = 0;
  auto count = [&nodes](auto&& self, const CLI::App* app) -> void {
    for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; })) {
      ++nodes;
      self(self, s);
    }
  };
  count(count, &root);
  EXPECT_EQ(nodes, vopa::cmd::Commands().size());
}

// The audit table operators read is the one the commands write by.
TEST(CommandTable, OperationsDocListsTheAuditRows) {
  const std::string doc = vopa::testing::ReadFile(VOPA_SOURCE_DIR "/docs/operations.md");
  const std::string begin = "<!-- audit rows: generated from src/cmd/commands.cpp -->\n";
  const std::string end = "<!-- end of audit rows -->";
  const size_t b = doc.find(begin);
  ASSERT_NE(b, std::string::npos) << "docs/operations.md has no audit table";
  const size_t e = doc.find(end, b);
  ASSERT_NE(e, std::string::npos);
  EXPECT_EQ(doc.substr(b + begin.size(), e - b - begin.size()), vopa::cmd::AuditTableMarkdown())
      << "replace the table in docs/operations.md with the expected text above";
}
