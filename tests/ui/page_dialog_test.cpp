// The page window's life cycle on the fake platform: creation, timers, the
// end of the update, cancelling, notices from the worker.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;

TEST(PageDialogTest, CreationArmsTimersNavigatesOnceAndStartsTheWorker) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  FakeWindow& window = fixture.window();
  EXPECT_EQ(window.timers, (std::map<int, int>{{kFinishPollTimer, 1000}, {kHoverTimer, 200}}));
  EXPECT_EQ(window.fakeBrowser()->navigations, std::vector<std::string>{"file:///nowhere/page.html"});
  EXPECT_TRUE(window.fakeBrowser()->visible);
  EXPECT_EQ(window.frame, (platform::Rect{0, 0, 480, 320}));
  EXPECT_TRUE(page.hasWorker());
  fixture.WaitForRunEnd();
}

TEST(PageDialogTest, CreationFailureTellsThePersonAndStartsNothing) {
  PageFixture fixture;
  fixture.platform.failPageWindow = true;
  PageDialog page(fixture.platform, fixture.release.settings, fixture.host);
  FakeWindow parent(fixture.platform, page, {}, false);
  EXPECT_FALSE(page.Create(parent));
  ASSERT_EQ(fixture.platform.boxes.size(), 1u);
  EXPECT_EQ(fixture.platform.boxes[0].text, kCreateFailedText);
  EXPECT_FALSE(page.hasWorker());
}

TEST(PageDialogTest, UpdateDoneMarksTheHostFinishedEvenBeforeThePageLoaded) {
  PageFixture fixture;
  fixture.Create();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(fixture.host.finished);
}

TEST(PageDialogTest, FinishPollTimerShowsTheFinishedStateOnlyOnceTheUpdateEnded) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  // The unpublished server makes the run fail: the page is told why at once.
  const std::vector<FakeBrowser::Call> failed = fixture.CallsOf(kFailedScriptFunction);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].args.at(0).find("update server"), std::string::npos) << failed[0].args[0];

  fixture.calls().clear();
  fixture.host.finished = false;
  page.OnTimer(kFinishPollTimer);
  EXPECT_TRUE(fixture.calls().empty()) << "nothing before the host is finished";

  fixture.host.finished = true;
  page.OnTimer(kFinishPollTimer);
  page.OnTimer(kFinishPollTimer);
  // And again on every tick, so a page that loaded late learns it too.
  const std::vector<FakeBrowser::Call> tick = {
      failed[0], {kProgressScriptFunction, {"100"}}, {kFinishedScriptFunction, {}}};
  std::vector<FakeBrowser::Call> twice = tick;
  twice.insert(twice.end(), tick.begin(), tick.end());
  EXPECT_EQ(fixture.calls(), twice);
}

TEST(PageDialogTest, SuccessfulRunShowsHundredAndFinishedWithoutFailure) {
  PageFixture fixture;
  fixture.release.Publish({{"a.txt", "alpha"}});
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  fixture.calls().clear();
  page.OnTimer(kFinishPollTimer);
  EXPECT_EQ(fixture.calls(),
            (std::vector<FakeBrowser::Call>{{kProgressScriptFunction, {"100"}}, {kFinishedScriptFunction, {}}}));
}

TEST(PageDialogTest, CancelHandsTheWorkerBackSilencesTimersAndQuits) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  page.OnCancel();
  EXPECT_FALSE(page.hasWorker());
  EXPECT_FALSE(page.pageActive());
  EXPECT_EQ(fixture.window().timers.count(kFinishPollTimer), 0u);
  EXPECT_EQ(fixture.window().timers.count(kHoverTimer), 1u) << "the hover timer stays armed";
  EXPECT_EQ(fixture.platform.quitCount, 1);

  fixture.calls().clear();
  for (const int id : {kFinishPollTimer, kHoverTimer, kFinishTimer, 99}) page.OnTimer(id);
  EXPECT_TRUE(fixture.calls().empty());
  EXPECT_TRUE(fixture.window().focusChanges.empty());
  EXPECT_EQ(fixture.platform.quitCount, 1) << "the finish timer does nothing after cancel";
}

TEST(PageDialogTest, CancelTwiceIsHarmless) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  page.OnCancel();
  page.OnCancel();
  EXPECT_FALSE(page.hasWorker());
  EXPECT_EQ(fixture.platform.quitCount, 2);
}

TEST(PageDialogTest, CancelDuringADownloadStopsTheWorkerAndLeavesNoPartialFile) {
  PageFixture fixture;
  fixture.release.Publish({{"big.bin", std::string(64 * 1024, 'x')}});
  std::atomic<bool> requested{false};
  // The package never finishes arriving until the test lets go.
  fixture.release.server.Handle("/files/package-1.zip", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1 << 20, "application/zip", [&](size_t, size_t, httplib::DataSink& sink) {
      requested = true;
      static const std::string chunk(1024, 'z');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  PageDialog& page = fixture.Create();
  ASSERT_TRUE(fixture.platform.RunUntil([&] { return requested.load(); }, 30000));
  page.OnCancel();
  fixture.page.reset();  // joins the worker
  for (const auto& [name, content] : fixture.release.tree.Snapshot("app")) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_EQ(name.find("package-1.zip"), std::string::npos) << name;
  }
}

struct FocusRow {
  const char* name;
  int focused;
  int under;
  std::vector<int> expectedChanges;
};

TEST(PageDialogTest, HoverFocusFollowsTheMouseOntoTheTwoControls) {
  const std::vector<FocusRow> rows = {
      {"onto control A", 0, platform::kHoverControlA, {platform::kHoverControlA}},
      {"onto control B", 0, platform::kHoverControlB, {platform::kHoverControlB}},
      {"stays on A", platform::kHoverControlA, platform::kHoverControlA, {}},
      {"leaves A", platform::kHoverControlA, 0, {0}},
      {"neither, focus elsewhere", -1, 0, {}},
      {"from A onto B", platform::kHoverControlA, platform::kHoverControlB, {0, platform::kHoverControlB}},
  };
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  FakeWindow& window = fixture.window();
  window.controls.insert({platform::kHoverControlA, platform::kHoverControlB});
  for (const FocusRow& row : rows) {
    window.focused = row.focused;
    window.underCursor = row.under;
    window.focusChanges.clear();
    page.OnTimer(kHoverTimer);
    EXPECT_EQ(window.focusChanges, row.expectedChanges) << row.name;
  }
  fixture.WaitForRunEnd();
}

TEST(PageDialogTest, NoticeBlocksTheWorkerUntilAnsweredAndNeverAfterClosing) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();

  std::atomic<bool> returned{false};
  std::thread worker([&] {
    page.ShowNotice("no server");
    returned = true;
  });
  ASSERT_TRUE(fixture.platform.RunUntil([&] { return !fixture.platform.boxes.empty(); }, 10000));
  EXPECT_EQ(fixture.platform.boxes.back().text, "no server");
  worker.join();  // the fake's box is answered at once
  EXPECT_TRUE(returned);

  page.OnCancel();  // closing: a later notice must not wait for a box
  std::thread late([&] { page.ShowNotice("too late"); });
  late.join();
  fixture.platform.RunPosted();
  EXPECT_EQ(fixture.platform.boxes.back().text, "no server");
}

TEST(PageDialogTest, NoticeWhoseWindowGoesAwayReleasesTheWorker) {
  PageFixture fixture;
  fixture.Create();
  fixture.WaitForRunEnd();
  PageDialog* page = fixture.page.get();
  std::thread worker([page] { page->ShowNotice("never shown"); });
  // Wait (without running it) until the box is queued.
  for (int i = 0; i < 10000 && fixture.window().fakePoster().pending() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(fixture.window().fakePoster().pending(), 1u);
  // The queued box goes with the window; the waiting worker must return.
  fixture.page.reset();
  worker.join();
  EXPECT_TRUE(fixture.platform.boxes.empty());
}

TEST(PageDialogTest, SignalCallsThePageSignalFunction) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  fixture.calls().clear();
  std::thread([&] { page.PostSignal(); }).join();
  fixture.platform.RunPosted();
  EXPECT_EQ(fixture.calls(), (std::vector<FakeBrowser::Call>{{kSignalScriptFunction, {}}}));
}

}  // namespace
}  // namespace freshen::testing
