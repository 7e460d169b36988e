// Marked URLs and new windows, raised as the browser raises them.

#include <gtest/gtest.h>

#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;
using Arguments = std::vector<std::vector<std::string>>;

struct MarkerRow {
  const char* name;
  std::string url;
  bool ended;         // the run has ended
  bool cancel;        // the navigation is cancelled
  Arguments started;  // the target program's arguments, per start
  bool quit;          // the client ends
  bool minimized;
  bool notFinishedBox;
};

TEST(NavigationTest, MarkersActInOrderOfPrecedence) {
  const std::string page = "file:///app/page/index.html";
  const std::vector<MarkerRow> rows = {
      {"plain page", page, true, false, {}, false, false, false},
      {"initial navigation", "file:///nowhere/page.html", false, false, {}, false, false, false},
      {"hand-over after the run", page + "#freshen:start?args=-x", true, true, {{"-x"}}, true, false, false},
      {"hand-over before the run ended", page + "#freshen:start", false, false, {}, false, false, true},
      {"close", page + "#freshen:close", false, false, {}, true, false, false},
      {"minimise", page + "#freshen:minimize", false, false, {}, false, true, false},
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
  for (const MarkerRow& row : rows) {
    PageFixture fixture;
    if (!row.ended) fixture.HoldRun();
    fixture.Create();
    if (row.ended) fixture.WaitForRunEnd();
    EXPECT_EQ(fixture.Navigate(row.url), row.cancel) << row.name;
    EXPECT_EQ(fixture.StartedArguments(), row.started) << row.name;
    EXPECT_EQ(fixture.platform.QuitPosted(), row.quit) << row.name;
    const auto& shows = fixture.window().shows;
    EXPECT_EQ(!shows.empty() && shows.back() == ShowCommand::kMinimize, row.minimized) << row.name;
    const bool box = !fixture.platform.boxes.empty() && fixture.platform.boxes.back().text == kNotFinishedText;
    EXPECT_EQ(box, row.notFinishedBox) << row.name;
  }
}

TEST(NavigationTest, RefusedHandOverCanBeRepeatedOnceTheRunEnded) {
  PageFixture fixture;
  fixture.HoldRun();
  fixture.Create();
  EXPECT_FALSE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_TRUE(fixture.platform.started.empty());

  fixture.LetRunEnd();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.Navigate("file:///p#freshen:start?args=a"));
  EXPECT_EQ(fixture.StartedArguments(), Arguments{{"a"}});

  // After the hand-over the client is closed: a second request does nothing.
  fixture.Navigate("file:///p#freshen:start?args=b");
  EXPECT_EQ(fixture.StartedArguments(), Arguments{{"a"}});
}

struct NewWindowRow {
  const char* name;
  std::string url;
  bool cancel;
  bool toDesktop;
};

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
  PageFixture fixture;
  fixture.Create();
  fixture.WaitForRunEnd();
  for (const NewWindowRow& row : rows) {
    fixture.platform.opened.clear();
    EXPECT_EQ(fixture.NewWindow(row.url, !row.cancel), row.cancel) << row.name;
    EXPECT_EQ(fixture.platform.opened, row.toDesktop ? std::vector<std::string>{row.url} : std::vector<std::string>{})
        << row.name;
  }
}

}  // namespace
}  // namespace freshen::testing
