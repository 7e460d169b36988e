// Marked URLs and new windows.

#include <gtest/gtest.h>

#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;

struct MarkerRow {
  const char* name;
  std::string url;
  bool finished;
  bool cancel;   // the navigation is cancelled
  bool started;  // the target program was started
  bool quit;     // the client ends
  bool minimized;
  bool notFinishedBox;
};

TEST(NavigationTest, MarkersActInOrderOfPrecedence) {
  const std::string page = "file:///app/page/index.html";
  const std::vector<MarkerRow> rows = {
      {"plain page", page, true, false, false, false, false, false},
      {"initial navigation", "file:///nowhere/page.html", false, false, false, false, false, false},
      {"hand-over after the update", page + "#freshen:start?args=-x", true, true, true, true, false, false},
      {"hand-over before the update ended", page + "#freshen:start", false, false, false, false, false, true},
      {"close", page + "#freshen:close", false, false, false, true, false, false},
      {"minimise", page + "#freshen:minimize", false, false, false, false, true, false},
      {"hand-over wins over close", page + "?a=freshen:close#freshen:start", true, true, true, true, false, false},
      {"hand-over before the end, with close: only the box", page + "#freshen:close&freshen:start", false, false, false,
       false, false, true},
      {"close wins over minimise", page + "#freshen:minimize/freshen:close", false, false, false, true, false, false},
      {"markers are case-sensitive", page + "#Freshen:Close#FRESHEN:START", true, false, false, false, false, false},
      {"marker in the query", "https://example.com/?go=freshen:minimize", false, false, false, false, true, false},
  };
  for (const MarkerRow& row : rows) {
    PageFixture fixture;
    PageDialog& page = fixture.Create();
    fixture.WaitForRunEnd();
    fixture.host.finished = row.finished;
    bool cancel = false;
    page.OnBeforeNavigate(row.url, cancel);
    EXPECT_EQ(cancel, row.cancel) << row.name;
    EXPECT_EQ(fixture.platform.started.size(), row.started ? 1u : 0u) << row.name;
    EXPECT_EQ(fixture.platform.QuitPosted(), row.quit) << row.name;
    const auto& shows = fixture.window().shows;
    EXPECT_EQ(!shows.empty() && shows.back() == ShowCommand::kMinimize, row.minimized) << row.name;
    const bool box = !fixture.platform.boxes.empty() && fixture.platform.boxes.back().text == kNotFinishedText;
    EXPECT_EQ(box, row.notFinishedBox) << row.name;
    if (row.started) {
      EXPECT_EQ(page.handOverCommand(), row.url) << row.name;
    }
  }
}

TEST(NavigationTest, RefusedHandOverCanBeRepeatedOnceTheUpdateEnded) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  fixture.host.finished = false;
  bool cancel = false;
  page.OnBeforeNavigate("file:///p#freshen:start?args=a", cancel);
  EXPECT_TRUE(fixture.platform.started.empty());
  EXPECT_TRUE(page.handOverCommand().empty());

  fixture.host.finished = true;
  page.OnBeforeNavigate("file:///p#freshen:start?args=a", cancel);
  ASSERT_EQ(fixture.platform.started.size(), 1u);
  EXPECT_TRUE(cancel);

  // After the hand-over the client is cancelled: a second request does nothing.
  page.OnBeforeNavigate("file:///p#freshen:start?args=b", cancel);
  EXPECT_EQ(fixture.platform.started.size(), 1u);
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
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  for (const NewWindowRow& row : rows) {
    fixture.platform.opened.clear();
    bool cancel = !row.cancel;
    page.OnNewWindow(row.url, cancel);
    EXPECT_EQ(cancel, row.cancel) << row.name;
    EXPECT_EQ(fixture.platform.opened, row.toDesktop ? std::vector<std::string>{row.url} : std::vector<std::string>{})
        << row.name;
  }
}

}  // namespace
}  // namespace freshen::testing
