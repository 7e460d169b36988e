// Marked URLs and new windows, raised as the browser raises them.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;
using Arguments = std::vector<std::vector<std::string>>;

// One row of the marker table: the address navigated to, whether the run has ended before that
// navigation, and what the navigation is expected to do; `ended` also chooses whether the run is
// held.
struct MarkerRow {
  const char* name;
  std::string url;
  bool ended;         // the run has ended
  bool cancel;        // the navigation is cancelled
  Arguments started;  // the target program's arguments, per start
  bool quit;          // the client ends
  // Whether the most recent show command on the page window is a minimise.
  bool minimized;
  // Whether the most recent message box carries kNotFinishedText.
  bool notFinishedBox;
};

// The rows trace the order of precedence: a start wins over verify and close, verify wins over
// close, and close wins over minimise; before the run ends, a start or verify only raises the
// not-finished box, even when close is also present. Markers are matched with their exact case and
// are found in the query as well as the fragment.
TEST(NavigationTest, MarkersActInOrderOfPrecedence) {
  // An address other than the fixture's page URL, so its navigation is never the window's first
  // one.
  const std::string page = "file:///app/page/index.html";
  const std::vector<MarkerRow> rows = {
      {"plain page", page, true, false, {}, false, false, false},
      {"initial navigation", "file:///nowhere/page.html", false, false, {}, false, false, false},
      {"hand-over after the run", page + "#freshen:start?args=-x", true, true, {{"-x"}}, true, false, false},
      {"hand-over before the run ended", page + "#freshen:start", false, false, {}, false, false, true},
      {"close", page + "#freshen:close", false, false, {}, true, false, false},
      {"minimise", page + "#freshen:minimize", false, false, {}, false, true, false},
      {"verify after the run", page + "#freshen:verify", true, true, {{"--verify"}}, true, false, false},
      {"verify before the run ended", page + "#freshen:verify", false, false, {}, false, false, true},
      {"start wins over verify", page + "#freshen:verify&freshen:start", true, true, {{}}, true, false, false},
      {"verify before close", page + "#freshen:close&freshen:verify", true, true, {{"--verify"}}, true, false, false},
      {"hand-over wins over close", page + "?a=freshen:close#freshen:start", true, true, {{}}, true, false, false},
      {"hand-over before the end, with close: only the box",
       page + "#freshen:close&freshen:start",
       false,
       false,
       {},
       false,
       false,
       true},
      {"close wins over minimise", page + "#freshen:minimize/freshen:close", false, false, {}, true, false, false},
      {"markers are case-sensitive", page + "#Freshen:Close#FRESHEN:START", true, false, {}, false, false, false},
      {"marker in the query", "https://example.com/?go=freshen:minimize", false, false, {}, false, true, false},
  };
  // Each row gets a fresh fixture, so no start, quit or box carries over from an earlier row.
  for (const MarkerRow& row : rows) {
    PageFixture fixture;
    // HoldRun has to come before Create; the run's manifest request then waits and the run stays
    // unfinished for the whole row.
    if (!row.ended) fixture.HoldRun();
    fixture.Create();
    // Rows that need an ended run wait until the outcome has reached the page; otherwise the
    // navigation would race the run's end.
    if (row.ended) fixture.WaitForRunEnd();
    // Navigate returns the cancel flag as the page left it.
    EXPECT_EQ(fixture.Navigate(row.url), row.cancel) << row.name;
    EXPECT_EQ(fixture.StartedArguments(), row.started) << row.name;
    EXPECT_EQ(fixture.platform.QuitPosted(), row.quit) << row.name;
    const auto& shows = fixture.window().shows;
    // An empty list of show commands counts as not minimised.
    EXPECT_EQ(!shows.empty() && shows.back() == ShowCommand::kMinimize, row.minimized) << row.name;
    // Only the latest box is checked, so an earlier box with other text does not count.
    const bool box = !fixture.platform.boxes.empty() && fixture.platform.boxes.back().text == kNotFinishedText;
    EXPECT_EQ(box, row.notFinishedBox) << row.name;
  }
}

// A start refused while the run goes on is not remembered; the same request after the end starts
// the program, and once the client has handed over, a further request starts nothing.
TEST(NavigationTest, RefusedHandOverCanBeRepeatedOnceTheRunEnded) {
  PageFixture fixture;
  fixture.HoldRun();
  fixture.Create();
  // While the run is held the navigation is not cancelled and nothing is started.
  EXPECT_FALSE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_TRUE(fixture.platform.started.empty());

  // Releasing the hold lets the manifest request answer 503, so the run ends as a failure; the
  // hand-over still goes through after that ending.
  fixture.LetRunEnd();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_EQ(fixture.StartedArguments(), Arguments{{"a"}});

  // After the hand-over the client is closed: a second request does nothing.
  fixture.Navigate("file:///p#freshen:start?args=b");
  // Still exactly one start, with the first request's arguments.
  EXPECT_EQ(fixture.StartedArguments(), Arguments{{"a"}});
}

// "--verify" goes first, then the launch words in their order; the earlier "--verify" is taken
// out, while the one after "--" is kept as a plain word.
TEST(NavigationTest, VerifyStartsThisProgramAgainWithItsLaunchWordsAndEndsTheClient) {
  PageFixture fixture;
  // A value spanning two words, an earlier --verify, and words after "--".
  fixture.start.arguments = {"-u=ann", "lee;", "--verify", "-srv=s1;", "--", "--verify"};
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:verify"));
  ASSERT_EQ(fixture.platform.started.size(), 1u);
  const FakePlatform::Started& started = fixture.platform.started[0];
  // The program started is this process's own executable, as named by the /proc/self/exe link.
  EXPECT_EQ(started.program, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(started.args, (std::vector<std::string>{"--verify", "-u=ann", "lee;", "-srv=s1;", "--", "--verify"}));
  EXPECT_EQ(started.workingDirectory, "") << "the client's own working folder";
  EXPECT_EQ(fixture.platform.quitCount, 1);
  // The worker is already gone when the new program is started.
  EXPECT_FALSE(page.run().hasWorker()) << "the run has let go of the installation before the new one starts";
}

// When the start fails, the navigation is still cancelled; the page gets the reason with "the
// verify run was not started: " in front, no quit is posted, and the run keeps its worker.
TEST(NavigationTest, AVerifyRunThatCannotStartIsShownAndTheWindowStays) {
  PageFixture fixture;
  fixture.platform.startResult = Status::Fail("cannot start /usr/bin/freshen: Permission denied");
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:verify"));
  EXPECT_EQ(fixture.CallsOf(kStartFailedScriptFunction),
            (std::vector<FakeBrowser::Call>{
                {kStartFailedScriptFunction,
                 {"the verify run was not started: cannot start /usr/bin/freshen: Permission denied"}}}));
  EXPECT_FALSE(fixture.platform.QuitPosted());
  EXPECT_TRUE(page.run().hasWorker());
}

// `cancel` is the flag expected back from the page; `toDesktop` is whether the address is handed
// to the platform to open.
struct NewWindowRow {
  const char* name;
  std::string url;
  bool cancel;
  bool toDesktop;
};

// The scheme is matched without regard to case, as the upper-case HTTPS row shows; every other
// scheme is cancelled but never opened, and an address carrying the in-client marker is left to
// open in place.
TEST(NavigationTest, NewWindowsGoToTheDesktopOnlyForWebAndMailLinks) {
  const std::vector<NewWindowRow> rows = {
      {"http", "http://example.com/news", true, true},
      {"https", "https://example.com/", true, true},
      {"mailto", "mailto:help@example.com", true, true},
      {"upper-case scheme", "HTTPS://example.com/", true, true},
      {"file is refused", "file:///etc/passwd", true, false},
      {"custom handler is refused", "steam://run/1", true, false},
      {"javascript is refused", "javascript:alert(1)", true, false},
      {"no scheme", "news.html", true, false},
      {"in-client marker opens in place", "https://example.com/help#in-client", false, false},
  };
  // One fixture serves every row; only the list of opened addresses is reset between rows.
  PageFixture fixture;
  fixture.Create();
  fixture.WaitForRunEnd();
  for (const NewWindowRow& row : rows) {
    fixture.platform.opened.clear();
    // The flag starts as the opposite of the expected answer, so a pass shows the page set it
    // rather than leaving it alone.
    EXPECT_EQ(fixture.NewWindow(row.url, !row.cancel), row.cancel) << row.name;
    EXPECT_EQ(fixture.platform.opened, row.toDesktop ? std::vector<std::string>{row.url} : std::vector<std::string>{})
        << row.name;
  }
}

}  // namespace
}  // namespace freshen::testing
