// The hand-over, the finish sequence and what command packets do to the page window.

#include <gtest/gtest.h>

#include "tests/support/held_lock.h"
#include "tests/ui/page_fixture.h"
#include "ui/command_line.h"
#include "ui/hand_over.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;

// Counts Close calls so a test can see whether the page closed the connection a finish packet came
// from.
class RecordingChannel : public FinishChannel {
 public:
  void Close() override { ++closed; }
  int closed = 0;
};

struct PatchRow {
  const char* name;
  std::string command;
  std::string text;
  std::string expected;
};

// PatchCommand takes the value after the first "--ticket=" up to its ";" and replaces every
// occurrence of that value in the whole command. An empty value, an empty text or a missing key
// changes nothing. Example: with old value "ab", replacing it by "abab" yields "--ticket=abab;"
// once, so inserted text is not scanned again.
TEST(HandOverTest, PatchReplacesTheValueBehindTheKeyEverywhere) {
  const std::vector<PatchRow> rows = {
      {"value replaced", "#freshen:start?args=--ticket=none;", "t-42", "#freshen:start?args=--ticket=t-42;"},
      {"every occurrence", "?args=--ticket=old; --again=old old", "NEW", "?args=--ticket=NEW; --again=NEW NEW"},
      {"empty text: nothing", "?args=--ticket=old;", "", "?args=--ticket=old;"},
      {"no key: nothing", "?args=--user=old;", "x", "?args=--user=old;"},
      {"key then terminator: empty value, nothing", "?args=--ticket=; a", "x", "?args=--ticket=; a"},
      {"no terminator: empty value, nothing", "?args=--ticket=old", "x", "?args=--ticket=old"},
      {"first key counts", "--ticket=a; --ticket=b;", "z", "--ticket=z; --ticket=b;"},
      {"replacement containing the old value", "--ticket=ab;", "abab", "--ticket=abab;"},
      {"case-sensitive key", "--TICKET=old;", "x", "--TICKET=old;"},
  };
  for (const PatchRow& row : rows) EXPECT_EQ(PatchCommand(row.command, row.text), row.expected) << row.name;
}

struct ArgumentsRow {
  const char* name;
  std::string command;
  std::vector<std::string> argv;
};

// HandOverArguments returns what follows the first "?args=", percent-decoded. SplitCommandLine
// splits on spaces and tabs, with double quotes grouping a word, and treats shell characters as
// text. "%25" decodes to "%", while malformed escapes such as "%zz" or a trailing "%4" stay as
// written.
TEST(HandOverTest, ArgumentsAreTheDecodedWordsAfterTheMarker) {
  const std::vector<ArgumentsRow> rows = {
      {"no marker", "file:///p#freshen:start", {}},
      {"marker at the end", "file:///p#freshen:start?args=", {}},
      {"words", "file:///p#freshen:start?args=--mode%20demo%20-v", {"--mode", "demo", "-v"}},
      {"quotes group", "x?args=%22two%20words%22%20last", {"two words", "last"}},
      {"empty quoted word", "x?args=a%20%22%22%20b", {"a", "", "b"}},
      {"first marker counts", "x?args=a?args=b", {"a?args=b"}},
      {"shell characters stay plain", "x?args=$(rm%20-rf%20/);%60id%60|x", {"$(rm", "-rf", "/);`id`|x"}},
      {"blanks collapse", "x?args=%20%20a%09%09b%20", {"a", "b"}},
      {"broken escapes kept", "x?args=100%25%20%zz%4", {"100%", "%zz%4"}},
  };
  for (const ArgumentsRow& row : rows) {
    EXPECT_EQ(SplitCommandLine(HandOverArguments(row.command)), row.argv) << row.name;
  }
}

// The started path is the base directory setting plus "/" plus the configured program, including a
// relative path with a folder. The working directory is that base with its slash. After the
// hand-over the client quits once, drops its worker and reports no start failure.
TEST(HandOverTest, StartsTheProgramTheSettingsNameFromTheInstallationAndEndsTheClient) {
  for (const std::string program : {"program", "bin/app"}) {
    PageFixture fixture;
    fixture.release.settings.program = program;
    PageDialog& page = fixture.Create();
    fixture.WaitForRunEnd();
    // "%22a%20b%22" decodes to a quoted "a b", so it reaches the program as one argument.
    fixture.Navigate("file:///p#freshen:start?args=--mode%20%22a%20b%22");
    ASSERT_EQ(fixture.platform.started.size(), 1u) << program;
    const FakePlatform::Started& started = fixture.platform.started[0];
    const std::string base = fixture.release.settings.baseDirectorySetting + "/";
    EXPECT_EQ(started.program, base + program);
    EXPECT_EQ(started.args, (std::vector<std::string>{"--mode", "a b"})) << program;
    EXPECT_EQ(started.workingDirectory, base) << program;
    EXPECT_EQ(fixture.platform.quitCount, 1) << program;
    EXPECT_FALSE(page.run().hasWorker()) << program;
    EXPECT_TRUE(fixture.CallsOf(kStartFailedScriptFunction).empty()) << program;
  }
}

// The platform's failure text reaches the page's start-failed function unchanged. The window and
// worker stay, so a second start request is tried again, and that one hands over and quits.
TEST(HandOverTest, AFailedStartIsShownOnThePageAndStartCanBeTriedAgain) {
  PageFixture fixture;
  const std::string cause = "cannot start /opt/app/program: No such file or directory";
  fixture.platform.startResult = Status::Fail(cause);
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_EQ(fixture.StartedArguments(), std::vector<std::vector<std::string>>{{"a"}});
  EXPECT_EQ(fixture.CallsOf(kStartFailedScriptFunction),
            (std::vector<FakeBrowser::Call>{{kStartFailedScriptFunction, {cause}}}));
  EXPECT_FALSE(fixture.platform.QuitPosted()) << "the window stays";
  EXPECT_TRUE(page.run().hasWorker());

  fixture.platform.startResult = Status::Ok();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_EQ(fixture.StartedArguments(), (std::vector<std::vector<std::string>>{{"a"}, {"a"}}));
  EXPECT_EQ(fixture.platform.quitCount, 1);
  EXPECT_EQ(page.ExitStatus(), kExitFailed) << "the later start went well: the run's own status";
}

// After a failed start, closing the page picks the exit status from the program file:
// kExitNotFound when it is missing, kExitCannotRun when a file is there.
TEST(HandOverTest, ClosedAfterAFailedStartTheClientExitsAsAShellWould) {
  struct Row {
    const char* name;
    bool programThere;
    int status;
  };
  for (const Row& row :
       {Row{"not there", false, kExitNotFound}, Row{"there but it cannot run", true, kExitCannotRun}}) {
    PageFixture fixture;
    fixture.platform.startResult = Status::Fail("cannot start");
    PageDialog& page = fixture.Create();
    fixture.WaitForRunEnd();
    // A text file at the program path is present but not runnable.
    if (row.programThere) fixture.release.tree.File("app/program", "not a program");
    fixture.Navigate("file:///p#freshen:start");
    fixture.Navigate("file:///p#freshen:close");
    ASSERT_EQ(fixture.platform.quitCount, 1) << row.name;
    EXPECT_EQ(page.ExitStatus(), row.status) << row.name;
  }
}

// While another holder keeps the app folder locked, the run ends as kLocked. A start request then
// starts nothing and sends the page "the program was not started: " followed by the run's reason.
// The window stays, and closing it exits with kExitLocked.
TEST(HandOverTest, LockedOutTheProgramIsNotStartedAndThePageSaysWhy) {
  PageFixture fixture;
  fixture.release.tree.Folder("app");
  HeldLock lock(fixture.release.AppDir());
  ASSERT_TRUE(lock.held());
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  ASSERT_EQ(page.run().outcome()->end, RunEnd::kLocked) << page.run().outcome()->reason;
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:start"));
  EXPECT_TRUE(fixture.platform.started.empty());
  const std::vector<FakeBrowser::Call> told = fixture.CallsOf(kStartFailedScriptFunction);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].args.at(0), "the program was not started: " + page.run().outcome()->reason);
  EXPECT_NE(told[0].args.at(0).find("another freshen run"), std::string::npos) << told[0].args[0];
  EXPECT_FALSE(fixture.platform.QuitPosted());
  fixture.Navigate("file:///p#freshen:close");
  EXPECT_EQ(page.ExitStatus(), kExitLocked);
}

// A finish with no connection behind it, from a packet or from the finish timer, shows
// kNoChannelText, starts nothing, quits once and stops the finish timer.
TEST(HandOverTest, FinishWithoutChannelSaysSoStartsNothingAndQuits) {
  struct Row {
    const char* name;
    bool byTimer;
  };
  for (const Row& row : {Row{"finish packet", false}, Row{"finish timer", true}}) {
    PageFixture fixture;
    PageDialog& page = fixture.Create();
    fixture.WaitForRunEnd();
    // The timer is set in both rows, so the test checks that the packet path stops it too.
    fixture.window().SetTimer(kFinishTimer, 100);
    if (row.byTimer) {
      fixture.Timer(kFinishTimer);
    } else {
      page.packets().OnPacket(0, 0, {kFinishCommand, 3, {'a', 'b', 'c'}});
    }
    ASSERT_EQ(fixture.platform.boxes.size(), 1u) << row.name;
    EXPECT_EQ(fixture.platform.boxes[0].text, kNoChannelText) << row.name;
    EXPECT_TRUE(fixture.platform.started.empty()) << row.name;
    EXPECT_EQ(fixture.platform.quitCount, 1) << row.name;
    EXPECT_EQ(fixture.window().timers.count(kFinishTimer), 0u) << row.name << ": the finish timer is stopped";
    EXPECT_TRUE(page.run().hasWorker()) << row.name << ": no hand-over, so no close";
  }
}

TEST(HandOverTest, FinishFromAChannelHandsOverAndClosesIt) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  // No hand-over URL was accepted: the command, and so the command line, is empty.
  auto channel = std::make_shared<RecordingChannel>();
  // A finish that carries its connection hands over and then closes that connection exactly once.
  page.packets().OnPacketFrom({kFinishCommand, 2, {'t', 'k'}}, channel);
  // The started program gets an empty argument list.
  EXPECT_EQ(fixture.StartedArguments(), std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(channel->closed, 1);
  EXPECT_EQ(fixture.platform.quitCount, 2) << "the hand-over's close and the finish's own quit";
}

// A show/hide packet's connection does not become the finish channel: it is not closed, and a
// later finish without a connection still shows kNoChannelText.
TEST(HandOverTest, OnlyAFinishPacketMakesItsConnectionTheChannel) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  auto showing = std::make_shared<RecordingChannel>();
  page.packets().OnPacketFrom({kShowHideCommand, 4, {1, 0, 0, 0}}, showing);
  page.packets().OnPacket(0, 0, {kFinishCommand, 0, {}});
  EXPECT_EQ(showing->closed, 0);
  EXPECT_TRUE(fixture.platform.started.empty());
  ASSERT_EQ(fixture.platform.boxes.size(), 1u);
  EXPECT_EQ(fixture.platform.boxes[0].text, kNoChannelText);
}

TEST(HandOverTest, ShowHidePacketsShowAndHideThePageWindow) {
  struct Row {
    const char* name;
    CommandPacket packet;
    ShowCommand expected;
    bool hiddenBox;
  };
  // The first four data bytes form a little-endian number, with missing bytes taken as zero. Any
  // non-zero value shows the window; zero hides it and also shows kPageHiddenText. Example: {7} of
  // length 1 is 7, so it shows; {0, 0, 0, 0, 9, 9} reads only zeros, so it hides.
  const std::vector<Row> rows = {
      {"length 0 hides", {kShowHideCommand, 0, {}}, ShowCommand::kHide, true},
      {"zero hides", {kShowHideCommand, 4, {0, 0, 0, 0}}, ShowCommand::kHide, true},
      {"one shows", {kShowHideCommand, 4, {1, 0, 0, 0}}, ShowCommand::kShow, false},
      {"short data, missing bytes are zero", {kShowHideCommand, 1, {7}}, ShowCommand::kShow, false},
      {"high byte shows", {kShowHideCommand, 4, {0, 0, 0, 0x80}}, ShowCommand::kShow, false},
      {"bytes beyond the fourth are ignored", {kShowHideCommand, 6, {0, 0, 0, 0, 9, 9}}, ShowCommand::kHide, true},
  };
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  for (const Row& row : rows) {
    // All rows share one fixture, so the recorded shows and boxes are cleared to keep each row's
    // effects apart.
    fixture.window().shows.clear();
    fixture.platform.boxes.clear();
    page.packets().OnPacket(0, 0, row.packet);
    EXPECT_EQ(fixture.window().shows, std::vector<ShowCommand>{row.expected}) << row.name;
    EXPECT_EQ(fixture.platform.boxes.size(), row.hiddenBox ? 1u : 0u) << row.name;
    if (row.hiddenBox && !fixture.platform.boxes.empty()) {
      EXPECT_EQ(fixture.platform.boxes[0].text, kPageHiddenText) << row.name;
    }
  }
}

TEST(HandOverTest, UnknownCommandsChangeNothing) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  // None of these commands may show the window, open a box or quit the client.
  for (const int32_t command : {0, 2, 4, 10, 12, -1}) page.packets().OnPacket(0, 0, {command, 4, {1, 0, 0, 0}});
  EXPECT_TRUE(fixture.window().shows.empty());
  EXPECT_TRUE(fixture.platform.boxes.empty());
  EXPECT_EQ(fixture.platform.quitCount, 0);
}

}  // namespace
}  // namespace freshen::testing
