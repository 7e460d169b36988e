// The host window's rules on the fake platform.

#include <gtest/gtest.h>

#include "app/host_dialog.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/release_fixture.h"

namespace freshen::testing {
namespace {

using platform::BoxAnswer;
using platform::Rect;

struct SizeRow {
  const char* name;
  PageRect page;
  int width;
  int height;
};

TEST(HostDialogTest, SizeTakesTheTopOffsetForTheWidthAndTheLeftForTheHeight) {
  // Every row fits width = page width + top + 20 and height = page height + left + 50; e.g. offset
  // {10, 40, 410, 340} gives 400 + 40 + 20 = 460 and 300 + 10 + 50 = 360, and negative offsets
  // subtract, so {-10, -20, 90, 80} gives 100 and 140.
  const std::vector<SizeRow> rows = {
      {"origin", {0, 0, 400, 300}, 420, 350},
      {"offset", {10, 40, 410, 340}, 460, 360},
      {"default page", {0, 0, 480, 320}, 500, 370},
      {"left only", {30, 0, 230, 100}, 220, 180},
      {"top only", {0, 30, 200, 130}, 250, 150},
      {"empty page", {5, 5, 5, 5}, 25, 55},
      {"negative offsets", {-10, -20, 90, 80}, 100, 140},
  };
  for (const SizeRow& row : rows) {
    const Rect size = HostSize(row.page);
    EXPECT_EQ(size.width, row.width) << row.name;
    EXPECT_EQ(size.height, row.height) << row.name;
  }
}

TEST(HostDialogTest, EscapeIsDiscarded) {
  UpdaterSettings settings;
  FakePlatform platform;
  HostDialog host(platform, settings);
  // Escape is reported as handled, so it cannot close the host; any other key is passed on with
  // false.
  EXPECT_TRUE(host.OnKeyDown(platform::Key::kEscape));
  EXPECT_FALSE(host.OnKeyDown(platform::Key::kOther));
}

// One close case: the text code, whether the run is waited to its end, the answers the fake gives
// its boxes in order, and what must follow: whether a box shows, with which text, and whether quit
// is posted.
struct CloseRow {
  const char* name;
  std::string textCode;
  bool finished;
  std::vector<BoxAnswer> answers;
  bool asked;
  std::string text;
  bool ends;
};

TEST(HostDialogTest, CloseAsksFirstUnlessTheRunHasEnded) {
  const std::string first = kFirstCloseText;
  const std::string second = kSecondCloseText;
  // Only exact "enu" and "eng" pick the first text; a different case, a longer or shorter code and
  // the empty code all fall to the second. Yes ends the program, No keeps it, and a finished run
  // closes at once without asking.
  const std::vector<CloseRow> rows = {
      {"running, No keeps it", "enu", false, {BoxAnswer::kNo}, true, first, false},
      {"running, Yes ends it", "enu", false, {BoxAnswer::kYes}, true, first, true},
      {"second code picks the first text", "eng", false, {BoxAnswer::kYes}, true, first, true},
      {"other code picks the second text", "deu", false, {BoxAnswer::kNo}, true, second, false},
      {"empty code", "", false, {BoxAnswer::kNo}, true, second, false},
      {"case differs", "ENU", false, {BoxAnswer::kNo}, true, second, false},
      {"longer code", "enus", false, {BoxAnswer::kNo}, true, second, false},
      {"shorter code", "en", false, {BoxAnswer::kNo}, true, second, false},
      {"ended: no question", "enu", true, {}, false, "", true},
  };
  for (const CloseRow& row : rows) {
    ReleaseFixture release;  // an unpublished server: a run ends at once
    release.settings.textCode = row.textCode;
    FakePlatform platform;
    platform.answers.assign(row.answers.begin(), row.answers.end());
    HostDialog host(platform, release.settings);
    // Only the finished case creates the host and waits for the worker to end before the close
    // request; the other rows close a host that was never created.
    if (row.finished) {
      ASSERT_TRUE(host.Create()) << row.name;
      ASSERT_TRUE(platform.RunUntil([&] { return host.IsUpdateFinished(); }, 30000)) << row.name;
    }
    EXPECT_EQ(host.IsUpdateFinished(), row.finished) << row.name;
    host.OnCloseRequest();
    ASSERT_EQ(platform.boxes.size(), row.asked ? 1u : 0u) << row.name;
    if (row.asked) {
      const platform::MessageBoxSpec& box = platform.boxes[0];
      EXPECT_EQ(box.text, row.text) << row.name;
      EXPECT_EQ(box.buttons, platform::BoxButtons::kYesNo) << row.name;
      EXPECT_EQ(box.icon, platform::BoxIcon::kQuestion) << row.name;
      // The question's default button is No, so the default answer keeps the run going.
      EXPECT_TRUE(box.defaultNo) << row.name;
    }
    EXPECT_EQ(platform.QuitPosted(), row.ends) << row.name;
  }
}

TEST(HostDialogTest, CreationSizesTheHostPlacesThePageAndKeepsItThereOnEveryMove) {
  ReleaseFixture release;  // an unpublished server: the worker ends at once
  release.settings.pageRect = {10, 40, 410, 340};
  FakePlatform platform;
  {
    // The inner block destroys the host before the platform it uses, and only after the wait at
    // its end has seen the worker finish.
    HostDialog host(platform, release.settings);
    ASSERT_TRUE(host.Create());
    FakeWindow& window = *platform.host;
    FakeWindow& page = *platform.page;
    EXPECT_TRUE(window.closeCommandRemoved);
    // 460 by 360 is HostSize of this page: 400 + 40 + 20 and 300 + 10 + 50.
    EXPECT_EQ(window.frame, (Rect{100, 80, 460, 360})) << "left and top kept";
    EXPECT_TRUE(window.moves.empty()) << "where it first shows is the desktop's choice";
    EXPECT_EQ(page.frame, (Rect{10, 40, 400, 300}));
    EXPECT_EQ(page.shows, std::vector<platform::ShowCommand>{platform::ShowCommand::kShow});

    // Clearing the record makes the expectation see only the two OnMoved calls, each of which puts
    // the page back at the same rect.
    page.moves.clear();
    host.OnMoved();
    host.OnMoved();
    EXPECT_EQ(page.moves, (std::vector<Rect>{{10, 40, 400, 300}, {10, 40, 400, 300}}));

    host.OnButtonDown({12, 34});
    EXPECT_EQ(window.drags, (std::vector<platform::Point>{{12, 34}}));
    ASSERT_TRUE(platform.RunUntil([&] { return host.IsUpdateFinished(); }, 30000));
  }
}

TEST(HostDialogTest, PageWindowThatCannotBeMadeLeavesTheHostRunning) {
  UpdaterSettings settings;
  FakePlatform platform;
  // Creation still succeeds: one message box reports the failure and the host window stays.
  platform.failPageWindow = true;
  HostDialog host(platform, settings);
  EXPECT_TRUE(host.Create());
  EXPECT_EQ(platform.boxes.size(), 1u);
  EXPECT_NE(platform.host, nullptr);
}

}  // namespace
}  // namespace freshen::testing
