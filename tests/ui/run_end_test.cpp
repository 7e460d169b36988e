// What the front ends make of a run's end: the exit status and whether the
// program may start.

#include "ui/run_end.h"

#include <gtest/gtest.h>

namespace freshen::testing {
namespace {

struct EndRow {
  RunEnd end;
  int status;
  const char* word;
  std::optional<std::string> notStarted;
};

TEST(RunEndTest, EachEndHasItsStatusItsWordAndSaysWhetherTheProgramMayStart) {
  const std::vector<EndRow> rows = {
      {RunEnd::kCurrent, 0, "current", std::nullopt},
      {RunEnd::kFailed, 1, "failed", std::nullopt},
      {RunEnd::kLocked, 3, "locked", "the program was not started: why"},
      {RunEnd::kUnfinished, 4, "unfinished", "the program was not started: the installation is not whole (why)"},
  };
  for (const EndRow& row : rows) {
    EXPECT_EQ(ExitStatusFor(row.end), row.status) << row.word;
    EXPECT_STREQ(EndWord(row.end), row.word);
    EXPECT_EQ(NotStartedReason({false, "why", row.end, {}}), row.notStarted) << row.word;
  }
  EXPECT_EQ(NotStartedReason({false, "", RunEnd::kUnfinished, {}}),
            "the program was not started: the installation is not whole");
}

}  // namespace
}  // namespace freshen::testing
