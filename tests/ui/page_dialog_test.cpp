// The page window's life cycle on the fake platform: creation, timers, the
// end of the run, closing, the signal.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "services/paths.h"
#include "tests/ui/page_fixture.h"
#include "ui/page_location.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

using platform::ShowCommand;

// The finish-poll timer is armed at 1000 and the hover timer at 200, the browser navigates exactly
// once, to the page URL, and the run's worker exists right after Create.
TEST(PageDialogTest, CreationArmsTimersNavigatesOnceAndStartsTheRun) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  FakeWindow& window = fixture.window();
  EXPECT_EQ(window.timers, (std::map<int, int>{{kFinishPollTimer, 1000}, {kHoverTimer, 200}}));
  EXPECT_EQ(window.fakeBrowser()->navigations, std::vector<std::string>{"file:///nowhere/page.html"});
  EXPECT_TRUE(window.fakeBrowser()->visible);
  EXPECT_EQ(window.frame, (platform::Rect{0, 0, 480, 320}));
  EXPECT_TRUE(page.run().hasWorker());
  // Lets the run reach its end before the fixture is torn down.
  fixture.WaitForRunEnd();
}

// The page is built directly, without the fixture's Create, so that the fake platform can refuse
// the page window; Create then returns false, shows one box with kCreateFailedText, starts no
// worker and leaves no window.
TEST(PageDialogTest, CreationFailureTellsThePersonAndStartsNothing) {
  PageFixture fixture;
  fixture.platform.failPageWindow = true;
  PageDialog page(fixture.platform, fixture.release.settings);
  struct NoEvents : platform::WindowEvents {
  } events;
  // A parent with an empty frame that raises no events.
  FakeWindow parent(fixture.platform, events, {}, false);
  EXPECT_FALSE(page.Create(parent));
  ASSERT_EQ(fixture.platform.boxes.size(), 1u);
  EXPECT_EQ(fixture.platform.boxes[0].text, kCreateFailedText);
  EXPECT_FALSE(page.run().hasWorker());
  EXPECT_EQ(page.window(), nullptr);
}

// The close comes while the held run's end has not reached the page, so ExitStatus has no outcome
// to read and falls back to the run's own result.
TEST(PageDialogTest, ClosedBeforeTheRunsEndReachedThePageTheRunsOwnResultGivesTheExitStatus) {
  PageFixture fixture;
  fixture.HoldRun();
  PageDialog& page = fixture.Create();
  fixture.Navigate("file:///p#freshen:close");
  EXPECT_FALSE(page.run().outcome().has_value());
  // The stop cut the held manifest transfer short: the update failed, nothing changed.
  EXPECT_EQ(page.ExitStatus(), kExitFailed);
}

// An installed file is given other bytes of the same length before the window opens; a run in
// update mode leaves "dX", while a run in verify mode puts the published "d1" back.
TEST(PageDialogTest, AWindowStartedToVerifyRepairsWhatAnUpdateLeaves) {
  struct Row {
    const char* name;
    RunMode mode;
    std::string after;
  };
  for (const Row& row : {Row{"update", RunMode::kUpdate, "dX"}, Row{"verify", RunMode::kVerify, "d1"}}) {
    PageFixture fixture;
    fixture.release.Publish({{"data", "d1"}, {"other", "o1"}});
    // The first run, made outside the window, installs the release before the file is altered.
    ASSERT_TRUE(fixture.release.RunUpdate().succeeded) << row.name;
    fixture.release.tree.File("app/data", "dX");  // same size, other bytes
    fixture.start.mode = row.mode;
    PageDialog& page = fixture.Create();
    fixture.WaitForRunEnd();
    EXPECT_TRUE(page.run().outcome()->succeeded) << row.name << ": " << page.run().outcome()->reason;
    EXPECT_EQ(fixture.release.tree.Read("app/data"), row.after) << row.name;
  }
}

// The browser never reports a load here, yet the outcome is held once the run ends; it fails
// because no release is published.
TEST(PageDialogTest, TheRunsEndIsKnownEvenBeforeThePageLoaded) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  ASSERT_TRUE(page.run().outcome().has_value());
  EXPECT_FALSE(page.run().outcome()->succeeded) << "nothing is published";
}

// Nothing reaches the page while the run is held; once it ends, the failure is sent at once, and
// each later finish-poll tick repeats the failure, progress 100 and finished, in that order.
TEST(PageDialogTest, FinishPollTimerShowsTheFinishedStateOnlyOnceTheRunEnded) {
  PageFixture fixture;
  fixture.HoldRun();
  fixture.Create();
  fixture.Timer(kFinishPollTimer);
  EXPECT_TRUE(fixture.calls().empty()) << "nothing while the run goes on";

  fixture.LetRunEnd();
  fixture.WaitForRunEnd();
  // The server refused the manifest: the page is told why at once.
  const std::vector<FakeBrowser::Call> failed = fixture.CallsOf(kFailedScriptFunction);
  ASSERT_EQ(failed.size(), 1u);
  // The held handler answers 503, so the failure reason names the update server.
  EXPECT_NE(failed[0].args.at(0).find("update server"), std::string::npos) << failed[0].args[0];

  // Cleared so that only the two ticks' calls are compared.
  fixture.calls().clear();
  fixture.Timer(kFinishPollTimer);
  fixture.Timer(kFinishPollTimer);
  // And again on every tick, so a page that loaded late learns it too.
  const std::vector<FakeBrowser::Call> tick = {
      failed[0], {kProgressScriptFunction, {"100"}}, {kFinishedScriptFunction, {}}};
  std::vector<FakeBrowser::Call> twice = tick;
  twice.insert(twice.end(), tick.begin(), tick.end());
  EXPECT_EQ(fixture.calls(), twice);
}

// After a successful run a tick sends only progress 100 and finished, with no failure call in
// front.
TEST(PageDialogTest, SuccessfulRunShowsHundredAndFinishedWithoutFailure) {
  PageFixture fixture;
  fixture.release.Publish({{"a.txt", "alpha"}});
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  EXPECT_TRUE(page.run().outcome()->succeeded);
  fixture.calls().clear();
  fixture.Timer(kFinishPollTimer);
  EXPECT_EQ(fixture.calls(),
            (std::vector<FakeBrowser::Call>{{kProgressScriptFunction, {"100"}}, {kFinishedScriptFunction, {}}}));
}

// Close lets go of the worker, kills the finish-poll timer but not the hover timer, and posts one
// quit; afterwards no timer id, known or not, does anything visible.
TEST(PageDialogTest, CloseHandsTheWorkerBackSilencesTimersAndQuits) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  page.Close();
  EXPECT_FALSE(page.run().hasWorker());
  EXPECT_EQ(fixture.window().timers.count(kFinishPollTimer), 0u);
  EXPECT_EQ(fixture.window().timers.count(kHoverTimer), 1u) << "the hover timer stays armed";
  EXPECT_EQ(fixture.platform.quitCount, 1);

  fixture.calls().clear();
  // With the pointer over an existing control, a live hover tick would move the focus; an empty
  // focusChanges shows the hover handler is silenced.
  fixture.window().controls.insert(platform::kHoverControlA);
  fixture.window().underCursor = platform::kHoverControlA;
  // 99 is not one of the window's timer ids.
  for (const int id : {kFinishPollTimer, kHoverTimer, kFinishTimer, 99}) fixture.Timer(id);
  EXPECT_TRUE(fixture.calls().empty());
  EXPECT_TRUE(fixture.window().focusChanges.empty());
  EXPECT_TRUE(fixture.platform.boxes.empty());
  EXPECT_EQ(fixture.platform.quitCount, 1) << "the finish timer does nothing after closing";
}

TEST(PageDialogTest, CloseTwiceIsHarmless) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  page.Close();
  page.Close();
  EXPECT_FALSE(page.run().hasWorker());
  // Each Close posts a quit, so the count is two, while the worker stays released.
  EXPECT_EQ(fixture.platform.quitCount, 2);
}

// The package is served slowly, so Close lands mid-download; once the worker is joined, no partial
// file and no package file remains under the installation folder.
TEST(PageDialogTest, CloseDuringADownloadStopsTheWorkerAndLeavesNoPartialFile) {
  PageFixture fixture;
  fixture.release.Publish({{"big.bin", std::string(64 * 1024, 'x')}});
  std::atomic<bool> requested{false};
  // The package never finishes arriving until the test lets go.
  fixture.release.server.HandleWith("/files/package-1.zip", [&](const httplib::Request&, httplib::Response& response) {
    // Declares 1 MiB and writes 1 KiB chunks with a 5 ms pause each, so the transfer is still
    // going well after the first chunk.
    response.set_content_provider(1 << 20, "application/zip", [&](size_t, size_t, httplib::DataSink& sink) {
      requested = true;
      static const std::string chunk(1024, 'z');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  PageDialog& page = fixture.Create();
  // Runs posted work for up to 30 s until the first chunk has been written, which means the
  // download has begun.
  ASSERT_TRUE(fixture.platform.RunUntil([&] { return requested.load(); }, 30000));
  page.Close();
  // The tree is read only after the worker has stopped, so nothing can still be written into it.
  fixture.page.reset();  // joins the worker
  for (const auto& [name, content] : fixture.release.tree.Snapshot("app")) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_EQ(name.find("package-1.zip"), std::string::npos) << name;
  }
}

// `focused` is the focus before the tick (0 the page window, -1 somewhere else), `under` the
// control under the pointer, and `expectedChanges` every focus change the tick makes.
struct FocusRow {
  const char* name;
  int focused;
  int under;
  std::vector<int> expectedChanges;
};

// The pointer over either control takes the focus there; leaving a focused control returns the
// focus to the page window; moving from A to B goes through 0 first; focus held elsewhere is left
// alone when the pointer is over neither.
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
  fixture.Create();
  FakeWindow& window = fixture.window();
  window.controls.insert({platform::kHoverControlA, platform::kHoverControlB});
  for (const FocusRow& row : rows) {
    window.focused = row.focused;
    window.underCursor = row.under;
    window.focusChanges.clear();
    fixture.Timer(kHoverTimer);
    EXPECT_EQ(window.focusChanges, row.expectedChanges) << row.name;
  }
  fixture.WaitForRunEnd();
}

// Only control A exists: two ticks over A give a single change, the browser control returns the
// focus to 0, the missing B takes nothing, and a tick over 0 changes nothing when the focus is
// already 0.
TEST(PageDialogTest, HoverFocusGoesOntoAnAddedControlAndBackWhenThePointerLeaves) {
  PageFixture fixture;
  fixture.Create();
  FakeWindow& window = fixture.window();
  window.controls.insert(platform::kHoverControlA);  // control B is not there
  window.focused = 0;
  const auto tickWithPointerOver = [&](int control) {
    window.underCursor = control;
    fixture.Timer(kHoverTimer);
  };
  tickWithPointerOver(platform::kHoverControlA);
  tickWithPointerOver(platform::kHoverControlA);
  EXPECT_EQ(window.focused, platform::kHoverControlA);
  tickWithPointerOver(platform::kBrowserControl);
  EXPECT_EQ(window.focused, 0) << "back to the page window";
  tickWithPointerOver(platform::kHoverControlB);
  tickWithPointerOver(0);
  EXPECT_EQ(window.focusChanges, (std::vector<int>{platform::kHoverControlA, 0})) << "a missing control takes nothing";
  fixture.WaitForRunEnd();
}

// A failed load of the page URL switches the browser to the bundled page once; a failure of the
// bundled page, or of any later address, is not taken over.
TEST(PageDialogTest, APageThatCannotBeLoadedGivesWayToTheBundledPageOnceWhichIsToldWhy) {
  PageFixture fixture;
  fixture.Create();
  platform::BrowserEvents& browser = *fixture.window().browserEvents;
  const std::string page = fixture.release.settings.pageUrl;
  const std::string bundled = BundledPageUrl(ModuleDirectory());
  // True here, when the page has navigated to the bundled page in place of the failed one.
  EXPECT_TRUE(browser.OnLoadFailed(page, "No such file or directory"));
  EXPECT_EQ(fixture.window().fakeBrowser()->navigations, (std::vector<std::string>{page, bundled}));

  // The bundled page failing too is left to the browser: no loop.
  EXPECT_FALSE(browser.OnLoadFailed(bundled, "gone as well"));
  EXPECT_EQ(fixture.window().fakeBrowser()->navigations.size(), 2u);

  // The original address and its reason reach the bundled page only once that page has loaded.
  browser.OnLoaded(bundled);
  EXPECT_EQ(fixture.CallsOf(kPageNotLoadedScriptFunction),
            (std::vector<FakeBrowser::Call>{{kPageNotLoadedScriptFunction, {page, "No such file or directory"}}}));
  EXPECT_FALSE(browser.OnLoadFailed("https://example.com/", "later navigations are the page's own"));
  fixture.WaitForRunEnd();
}

// "about:blank" loaded in place of the page URL is handled like a failed load, with a reason of
// its own.
TEST(PageDialogTest, AnEmptyDocumentInPlaceOfThePageIsARefusedLoad) {
  PageFixture fixture;
  fixture.Create();
  platform::BrowserEvents& browser = *fixture.window().browserEvents;
  browser.OnLoaded("about:blank");
  const std::string bundled = BundledPageUrl(ModuleDirectory());
  EXPECT_EQ(fixture.window().fakeBrowser()->navigations,
            (std::vector<std::string>{fixture.release.settings.pageUrl, bundled}));
  browser.OnLoaded(bundled);
  EXPECT_EQ(fixture.CallsOf(kPageNotLoadedScriptFunction),
            (std::vector<FakeBrowser::Call>{
                {kPageNotLoadedScriptFunction, {fixture.release.settings.pageUrl, "the browser refused to load it"}}}));
  fixture.WaitForRunEnd();
}

// Once the page has loaded, a later failure of the same address neither navigates nor tells the
// page anything.
TEST(PageDialogTest, APageThatLoadedIsNeverReplaced) {
  PageFixture fixture;
  fixture.Create();
  platform::BrowserEvents& browser = *fixture.window().browserEvents;
  browser.OnLoaded(fixture.release.settings.pageUrl);
  EXPECT_FALSE(browser.OnLoadFailed(fixture.release.settings.pageUrl, "a later failure"));
  EXPECT_EQ(fixture.window().fakeBrowser()->navigations.size(), 1u);
  EXPECT_TRUE(fixture.CallsOf(kPageNotLoadedScriptFunction).empty());
  fixture.WaitForRunEnd();
}

TEST(PageDialogTest, TheWindowIsTitledByThePageAndByFreshenWhenItHasNoTitle) {
  PageFixture fixture;
  fixture.Create();
  platform::BrowserEvents& browser = *fixture.window().browserEvents;
  browser.OnTitleChanged("Acme");
  EXPECT_EQ(fixture.window().title, "Acme");
  browser.OnTitleChanged("");
  // An empty page title gives the window kWindowTitle.
  EXPECT_EQ(fixture.window().title, kWindowTitle);
  fixture.WaitForRunEnd();
}

// PostSignal is called from another thread; the page's signal function runs only when the posted
// work is run on the test's thread.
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
