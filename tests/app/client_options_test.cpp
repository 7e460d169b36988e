// The command line, taken apart before anything runs: freshen's own options in
// both front ends, and every other word left as it was.

#include <gtest/gtest.h>

#include "app/client_options.h"
#include "app/launch_params.h"

namespace freshen::testing {
namespace {

using Words = std::vector<std::string>;

// One expected parse: the words after the program name, then every ClientOptions field the loop
// compares.
struct OptionsRow {
  const char* name;
  Words arguments;
  FrontEnd frontEnd;
  RunMode mode;
  bool launch;
  bool check;
  bool json;
  Words passedThrough;
  Words programArguments;
};

// The rows show that --check and --json alone switch to headless, that --display and its following
// word are taken as the window's own options, and that every word after `--` belongs to the
// program, even a second `--` or an empty word.
TEST(ClientOptionsTest, FreshensOwnOptionsInBothFrontEndsAndEveryOtherWordPassesThrough) {
  constexpr FrontEnd kWindow = FrontEnd::kWindow;
  constexpr FrontEnd kHeadless = FrontEnd::kHeadless;
  constexpr RunMode kUpdate = RunMode::kUpdate;
  constexpr RunMode kVerify = RunMode::kVerify;
  const std::vector<OptionsRow> rows = {
      {"nothing: the window", {}, kWindow, kUpdate, false, false, false, {}, {}},
      {"the window's verify run", {"--verify"}, kWindow, kVerify, false, false, false, {}, {}},
      {"headless", {"--headless"}, kHeadless, kUpdate, false, false, false, {}, {}},
      {"order does not matter", {"--verify", "--headless"}, kHeadless, kVerify, false, false, false, {}, {}},
      {"check has no window", {"--check"}, kHeadless, kUpdate, false, true, false, {}, {}},
      {"json has no window", {"--json"}, kHeadless, kUpdate, false, false, true, {}, {}},
      {"check as json", {"--check", "--json", "--headless"}, kHeadless, kUpdate, false, true, true, {}, {}},
      {"launch with arguments",
       {"--headless", "--verify", "--launch", "--", "a"},
       kHeadless,
       kVerify,
       true,
       false,
       false,
       {},
       {"a"}},
      {"after --: the program's, options included",
       {"--headless", "--launch", "--", "--verify", "two words", "", "--", "-u=x;"},
       kHeadless,
       kUpdate,
       true,
       false,
       false,
       {},
       {"--verify", "two words", "", "--", "-u=x;"}},
      {"launch keys anywhere, in either front end",
       {"-u=ann;", "--headless", "-srv=http://h/;", "--verify", "-ses=1 2;"},
       kHeadless,
       kVerify,
       false,
       false,
       false,
       {"-u=ann;", "-srv=http://h/;", "-ses=1 2;"},
       {}},
      {"launch keys in the window",
       {"-ses=s;", "-u=u;"},
       kWindow,
       kUpdate,
       false,
       false,
       false,
       {"-ses=s;", "-u=u;"},
       {}},
      {"unknown words pass through as they stand",
       {"plain", "-x", "-", "-vh", "=", "-u=a b;c"},
       kWindow,
       kUpdate,
       false,
       false,
       false,
       {"plain", "-x", "-", "-vh", "=", "-u=a b;c"},
       {}},
      {"the toolkit's options are the window's",
       {"--display", ":3", "--name=n", "-u=v;"},
       kWindow,
       kUpdate,
       false,
       false,
       false,
       {"-u=v;"},
       {}},
  };
  // Every row must parse without error; streaming row.name names the row that failed.
  for (const OptionsRow& row : rows) {
    const ClientOptions options = ParseClientOptions(row.arguments);
    EXPECT_EQ(options.error, "") << row.name;
    EXPECT_EQ(options.frontEnd, row.frontEnd) << row.name;
    EXPECT_EQ(options.mode, row.mode) << row.name;
    EXPECT_EQ(options.launch, row.launch) << row.name;
    EXPECT_EQ(options.check, row.check) << row.name;
    EXPECT_EQ(options.json, row.json) << row.name;
    EXPECT_EQ(options.passedThrough, row.passedThrough) << row.name;
    EXPECT_EQ(options.programArguments, row.programArguments) << row.name;
  }
}

TEST(ClientOptionsTest, HelpAndVersionAnswerInBothFrontEnds) {
  // Help answers from --help or -h anywhere on the line, even after a launch key and before
  // --verify.
  const std::vector<Words> lines = {{"--help"}, {"-h"}, {"--headless", "--help"}, {"-u=a;", "-h", "--verify"}};
  for (const Words& line : lines) {
    const ClientOptions options = ParseClientOptions(line);
    // The first word labels the row in a failure.
    EXPECT_TRUE(options.help) << line.front();
    EXPECT_EQ(options.error, "") << line.front();
  }
  EXPECT_TRUE(ParseClientOptions({"--version"}).version);
  EXPECT_TRUE(ParseClientOptions({"--headless", "--version"}).version);
  // After `--`, a --help belongs to the program and is not freshen's.
  EXPECT_FALSE(ParseClientOptions({"--", "--help"}).help) << "the program's word";
}

TEST(ClientOptionsTest, MistakesAreRefusedWithTheWordThatWasWrong) {
  // Each refusal names the word as given. A prefix of an option is not accepted but gets a hint; a
  // value attached to an option is cut from the name; --launch requires --headless; --check
  // excludes both --launch and --verify; and --display is refused without a window.
  const std::vector<std::pair<Words, std::string>> rows = {
      {{"--headless", "--verfy"}, "unknown option --verfy"},
      {{"--frobnicate=1"}, "unknown option --frobnicate"},
      {{"--verif"}, "unknown option --verif (options are written in full)"},
      {{"--head"}, "unknown option --head (options are written in full)"},
      {{"--verify=yes"}, "option --verify takes no value"},
      {{"--display"}, "option --display needs a value"},
      {{"--launch"},
       "--launch is for runs without a window: add --headless (the window starts the program from its page)"},
      {{"--check", "--headless", "--launch"}, "--check changes nothing and starts nothing: not with --launch"},
      {{"--check", "--verify"}, "--check does not rehash installed files: not with --verify"},
      {{"--headless", "--display=:1"}, "option --display is for the window, not for a run without one"},
  };
  // line.back() is the word each row is about, so it labels the failure.
  for (const auto& [line, error] : rows) EXPECT_EQ(ParseClientOptions(line).error, error) << line.back();
}

TEST(ClientOptionsTest, TheLaunchKeysAreReadFromTheRawLineWhateverTheOptionsAre) {
  // Options before, between and inside the values: the launch parameters see
  // the line as it was given.
  const Words words = {"--headless", "-u=ann", "b;", "--verify", "x-srv=--json;", "--", "-ses=after;"};
  ASSERT_EQ(ParseClientOptions(words).error, "");
  // argv is built as main would get it, with the program name first. Each char* points into
  // argvText, which must outlive the Parse call, and data() on a non-const string gives the
  // writable pointer argv needs.
  std::vector<std::string> argvText = {"freshen"};
  argvText.insert(argvText.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argvText) argv.push_back(word.data());
  LaunchParams params;
  params.Parse(JoinCommandLine(static_cast<int>(argv.size()), argv.data()));
  // A value may span words: "-u=ann" and "b;" give "ann b", so the value runs on to the semicolon.
  EXPECT_EQ(params.firstValue, "ann b");
  // A key is found inside a word ("x-srv="), and its value "--json" is not taken for an option.
  EXPECT_EQ(params.secondValue, "--json");
  // A key after `--` is still read.
  EXPECT_EQ(params.thirdValue, "after");
}

}  // namespace
}  // namespace freshen::testing
