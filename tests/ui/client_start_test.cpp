// How a windowed client was started, and the verifying client that replaces it.

#include "ui/client_start.h"

#include <gtest/gtest.h>

namespace freshen::testing {
namespace {

using Words = std::vector<std::string>;

// One table row: the raw client arguments, the run mode ClientStartFrom must choose from them, and
// the argument list VerifyArguments must build for the verifying client.
struct StartRow {
  const char* name;
  Words arguments;
  RunMode mode;
  Words verifyArguments;
};

// Only an exact "--verify" word before any "--" selects kVerify; "--verify=1", "-verify" and words
// after "--" are plain arguments. The verify list always starts with a single "--verify".
TEST(ClientStartTest, VerifyBeforeTheProgramArgumentsSelectsTheVerifyRun) {
  const std::vector<StartRow> rows = {
      {"nothing", {}, RunMode::kUpdate, {"--verify"}},
      {"launch keys", {"-u=ann;", "-ses=9;"}, RunMode::kUpdate, {"--verify", "-u=ann;", "-ses=9;"}},
      {"verify", {"--verify"}, RunMode::kVerify, {"--verify"}},
      {"verify among launch keys",
       {"-u=a;", "--verify", "-ses=9;"},
       RunMode::kVerify,
       {"--verify", "-u=a;", "-ses=9;"}},
      {"after --: an argument, kept", {"--", "--verify"}, RunMode::kUpdate, {"--verify", "--", "--verify"}},
      {"a value of two words stays two words", {"-u=ann", "lee;"}, RunMode::kUpdate, {"--verify", "-u=ann", "lee;"}},
      {"not the option", {"--verify=1", "-verify"}, RunMode::kUpdate, {"--verify", "--verify=1", "-verify"}},
  };
  for (const StartRow& row : rows) {
    const ClientStart start = ClientStartFrom(row.arguments);
    EXPECT_EQ(start.mode, row.mode) << row.name;
    // The stored arguments are the input as given, still including any "--verify" word.
    EXPECT_EQ(start.arguments, row.arguments) << row.name;
    // Example: {"-u=a;", "--verify", "-ses=9;"} yields {"--verify", "-u=a;", "-ses=9;"}, so the
    // word moves to the front and is not doubled.
    EXPECT_EQ(VerifyArguments(start), row.verifyArguments) << row.name;
  }
}

}  // namespace
}  // namespace freshen::testing
