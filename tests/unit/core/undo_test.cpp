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
        return Status{};
      });
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "c+b+a+");
  EXPECT_FALSE(InUndoScope());

  log.clear();
  {
    UndoJournal undo;
    undo.push([&log] {
      log += "a";
      return Status{};
    });
    EXPECT_TRUE(undo.rollback().empty());
    undo.push([&log] {
      log += "b";
      return Status{};
    });
  }
  EXPECT_EQ(log, "ab");  // each step once, a step pushed after a rollback too
}

TEST(UndoJournal, ACommittedJournalUndoesNothing) {
  std::string log;
  {
    UndoJournal undo;
    undo.push([&log] {
      log += "a";
      return Status{};
    });
    undo.commit();
    EXPECT_TRUE(undo.empty());
  }
  EXPECT_EQ(log, "");
}

// A failed step is told, newest first, and the older steps still run: each
// may take back a change of its own.
TEST(UndoJournal, AFailedStepIsToldAndTheRestStillRun) {
  std::string log;
  UndoJournal undo;
  for (char c : std::string("abcd"))
    undo.push([&log, c]() -> Status {
      log += c;
      if (c == 'b' || c == 'd') return FailText(std::string("step ") + c);
      return {};
    });
  const auto failed = undo.rollback();
  EXPECT_EQ(log, "dcba");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].text(), "step d");
  EXPECT_EQ(failed[1].text(), "step b");
  EXPECT_TRUE(undo.rollback().empty());  // once only
  EXPECT_EQ(log, "dcba");
}

// An interruption stops forward steps, never the undo of what they made.
TEST(UndoJournal, UndoRunsWhileInterrupted) {
  RaiseInterruptForTest(SIGINT);
  bool checked = false;
  {
    UndoJournal undo;
    undo.push([&checked] {
      checked = CheckInterrupted().has_value();
      return Status{};
    });
    EXPECT_FALSE(CheckInterrupted().has_value());
  }
  ClearInterruptForTest();
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace vopa::utils
