/*
 * Pins the exact text RenderTable returns and the column counts DisplayWidth gives. Tables are
 * compared byte for byte, so padding, borders and the final newline all count.
 */
#include <gtest/gtest.h>

#include "utils/table.h"

using vopa::utils::DisplayWidth;
using vopa::utils::RenderTable;

TEST(Table, LooksLikeTheCommonTable) {
  EXPECT_EQ(RenderTable({"ID", "操作人"}, {{"2", "admin"}, {"1", "admin"}}),
            "+----+--------+\n"
            "| ID | 操作人 |\n"
            "+----+--------+\n"
            "|  2 | admin  |\n"
            "|  1 | admin  |\n"
            "+----+--------+\n");
}

TEST(Table, WidthsTabsCaseAndAlignment) {
  EXPECT_EQ(DisplayWidth("加密卷名"), 8u);
  EXPECT_EQ(DisplayWidth("ab"), 2u);
  // The tab becomes four spaces, so that cell is 6 columns and its border 8 dashes. 卷 fills two
  // columns and gets four spaces of padding.
  EXPECT_EQ(RenderTable({"name", "n"}, {{"a\tb", "10"}, {"卷", "7"}}),
            "+--------+----+\n"
            "| NAME   |  N |\n"
            "+--------+----+\n"
            "| a    b | 10 |\n"
            "| 卷     |  7 |\n"
            "+--------+----+\n");
  // One non-number makes the whole column left-aligned.
  EXPECT_EQ(RenderTable({"X"}, {{"1"}, {"abc"}}),
            "+-----+\n| X   |\n+-----+\n| 1   |\n| abc |\n+-----+\n");
}

TEST(Table, HeaderOnly) {
  EXPECT_EQ(RenderTable({"加密卷名", "主机名"}, {}),
            "+----------+--------+\n| 加密卷名 | 主机名 |\n+----------+--------+\n+----------+--------+\n");
}
