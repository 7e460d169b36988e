// The headless command line, taken apart before anything runs.

#include <gtest/gtest.h>

#include "app/headless.h"

namespace freshen::testing {
namespace {

using Words = std::vector<std::string>;

struct OptionsRow {
  const char* name;
  Words arguments;
  RunMode mode;
  bool launch;
  Words programArguments;
  std::string error;
};

TEST(HeadlessOptionsTest, OptionsBeforeTheProgramArgumentsAreFreshensOwn) {
  const std::vector<OptionsRow> rows = {
      {"update", {"--headless"}, RunMode::kUpdate, false, {}, ""},
      {"verify", {"--headless", "--verify"}, RunMode::kVerify, false, {}, ""},
      {"verify first", {"--verify", "--headless"}, RunMode::kVerify, false, {}, ""},
      {"verify and launch", {"--headless", "--verify", "--launch", "--", "a"}, RunMode::kVerify, true, {"a"}, ""},
      {"after --: the program's",
       {"--headless", "--launch", "--", "--verify", "two words", ""},
       RunMode::kUpdate,
       true,
       {"--verify", "two words", ""},
       ""},
      {"launch keys are no options", {"--headless", "-u=ann;"}, RunMode::kUpdate, false, {}, ""},
      {"unknown option", {"--headless", "--verfy"}, RunMode::kUpdate, false, {}, "unknown option --verfy"},
  };
  for (const OptionsRow& row : rows) {
    const HeadlessOptions options = ParseHeadlessOptions(row.arguments);
    EXPECT_EQ(options.mode, row.mode) << row.name;
    EXPECT_EQ(options.launch, row.launch) << row.name;
    EXPECT_EQ(options.programArguments, row.programArguments) << row.name;
    EXPECT_EQ(options.error, row.error) << row.name;
  }
}

}  // namespace
}  // namespace freshen::testing
