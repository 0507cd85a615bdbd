/*
 * Checks how level names are parsed and printed, how a log line is laid out and quoted, and that a
 * logger drops messages below the set level. The last test redirects the process-wide log output
 * to a temporary file.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "utils/log.h"

using namespace vopa::utils;

TEST(Log, LevelNames) {
  struct Case {
    const char* in;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
               {"WARNING", Level::Warn}, {"Info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace},
               {"verbose", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::Warn), "warning");
}

TEST(Log, LineFormatAndQuoting) {
  EXPECT_EQ(FormatLogLine("2026-05-29T13:46:16+08:00", Level::Info, "plain-msg_1.2/a@b^c+d", "process"),
            "time=\"2026-05-29T13:46:16+08:00\" level=info msg=plain-msg_1.2/a@b^c+d module=process\n");
  // An empty module drops the field, and escaping the newline keeps the record on one line.
  EXPECT_EQ(FormatLogLine("t", Level::Warn, "写入 \"x\" a\\b\nc", ""),
            "time=t level=warning msg=\"写入 \\\"x\\\" a\\\\b\\nc\"\n");
  EXPECT_EQ(QuoteLogValue("a b"), "\"a b\"");
  EXPECT_EQ(QuoteLogValue("a:b"), "\"a:b\"");
}

TEST(Log, TimestampIsRfc3339WithOffsetAndLevelGates) {
  std::FILE* f = std::tmpfile();
  SetLogOutput(f);
  SetLogLevel(Level::Info);
  Logger l("utils");
  l.debugf("hidden {}", 1);
  l.infof("shown {}", 2);
  std::fflush(f);
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::string s(buf, n);
  // Output must leave the file before it is closed, or later log lines would go to a closed
  // stream.
  SetLogOutput(stderr);
  std::fclose(f);
  // The match covers the whole file, so a leaked debug line would fail it.
  EXPECT_TRUE(RE2::FullMatch(
      s, R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="shown 2" module=utils\n)re"))
      << s;
}
