// The undo journal: newest first, once, inside an undo scope, and nothing
// after a commit.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "utils/interrupt.h"
#include "utils/undo.h"

namespace vopa::utils {
namespace {

TEST(UndoJournal, AnUncommittedJournalUndoesNewestFirstOnceInsideAnUndoScope) {
  std::string log;
  {
    UndoJournal undo;
    for (char c : std::string("abc"))
      undo.push([&log, c] {
        log += c;
        log += InUndoScope() ? "+" : "-";
      });
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "c+b+a+");
  EXPECT_FALSE(InUndoScope());

  log.clear();
  {
    UndoJournal undo;
    undo.push([&log] { log += "a"; });
    undo.rollback();
    undo.push([&log] { log += "b"; });
  }
  EXPECT_EQ(log, "ab");  // each step once, a step pushed after a rollback too
}

TEST(UndoJournal, ACommittedJournalUndoesNothing) {
  std::string log;
  {
    UndoJournal undo;
    undo.push([&log] { log += "a"; });
    undo.commit();
    EXPECT_TRUE(undo.empty());
  }
  EXPECT_EQ(log, "");
}

// An interruption stops forward steps, never the undo of what they made.
TEST(UndoJournal, UndoRunsWhileInterrupted) {
  RaiseInterruptForTest(SIGINT);
  bool checked = false;
  {
    UndoJournal undo;
    undo.push([&checked] { checked = CheckInterrupted().has_value(); });
    EXPECT_FALSE(CheckInterrupted().has_value());
  }
  ClearInterruptForTest();
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace vopa::utils
