// The run a page window owns, on the fake platform: its outcome, held once it
// has reached the UI thread, and notices that block the worker.

#include "ui/page_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/fakes/fake_platform.h"
#include "tests/support/release_fixture.h"
#include "ui/page_protocol.h"

namespace freshen::testing {
namespace {

// A run against an unpublished server (it fails), posting onto a fake window.
struct RunFixture {
  RunFixture() {
    window = std::make_unique<FakeWindow>(platform, events, platform::Rect{}, true);
    script.Attach(window->browser());
    run = std::make_unique<PageRun>(platform, release.settings, script);
  }

  // Runs posted work until the run's end has reached the UI thread.
  bool RunUntilEnded() {
    return platform.RunUntil([this] { return run->outcome().has_value(); }, 30000);
  }

  // Waits (without running posted work) until the window has `count` tasks queued.
  bool WaitForQueued(size_t count) {
    for (int i = 0; i < 10000 && window->fakePoster().pending() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return window->fakePoster().pending() >= count;
  }

  ReleaseFixture release;
  FakePlatform platform;
  struct NoEvents : platform::WindowEvents {
  } events;
  std::unique_ptr<FakeWindow> window;
  ScriptBridge script;
  std::unique_ptr<PageRun> run;  // last: it goes first
};

TEST(PageRunTest, OutcomeIsHeldOnceTheEndHasReachedTheUiThread) {
  RunFixture fixture;
  PageRun& run = *fixture.run;
  EXPECT_FALSE(run.WaitForEnd()) << "no worker before Start";
  run.Start(*fixture.window);
  ASSERT_TRUE(run.WaitForEnd());
  EXPECT_FALSE(run.outcome().has_value()) << "the end is still on its way to the UI thread";
  ASSERT_TRUE(run.result().has_value()) << "the worker's own result is there at once";
  EXPECT_EQ(run.result()->end, RunEnd::kFailed);

  fixture.platform.RunPosted();
  ASSERT_TRUE(run.outcome().has_value());
  EXPECT_FALSE(run.outcome()->succeeded);
  EXPECT_EQ(run.baseDir(), fixture.release.AppDir());
  const auto& calls = fixture.window->fakeBrowser()->calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (FakeBrowser::Call{kFailedScriptFunction, {run.outcome()->reason, "failed"}}));

  run.Stop();
  EXPECT_FALSE(run.hasWorker());
  EXPECT_FALSE(run.WaitForEnd()) << "no worker after Stop";
  EXPECT_TRUE(run.outcome().has_value()) << "the outcome stays";
}

TEST(PageRunTest, NoticeBlocksTheWorkerUntilAnsweredAndNeverAfterStopping) {
  RunFixture fixture;
  PageRun& run = *fixture.run;
  run.Start(*fixture.window);
  ASSERT_TRUE(fixture.RunUntilEnded());

  std::atomic<bool> returned{false};
  std::thread worker([&] {
    run.ShowNotice("no server");
    returned = true;
  });
  ASSERT_TRUE(fixture.platform.RunUntil([&] { return !fixture.platform.boxes.empty(); }, 10000));
  EXPECT_EQ(fixture.platform.boxes.back().text, "no server");
  worker.join();  // the fake's box is answered at once
  EXPECT_TRUE(returned);

  run.Stop();  // closing: a later notice must not wait for a box
  std::thread late([&] { run.ShowNotice("too late"); });
  late.join();
  fixture.platform.RunPosted();
  EXPECT_EQ(fixture.platform.boxes.size(), 1u);
}

TEST(PageRunTest, NoticeWhoseWindowGoesAwayReleasesTheWorker) {
  RunFixture fixture;
  PageRun& run = *fixture.run;
  run.Start(*fixture.window);
  ASSERT_TRUE(fixture.RunUntilEnded());
  const size_t queued = fixture.window->fakePoster().pending();
  std::thread worker([&] { run.ShowNotice("never shown"); });
  ASSERT_TRUE(fixture.WaitForQueued(queued + 1));
  // The queued box goes with the window; the waiting worker must return.
  fixture.window.reset();
  worker.join();
  EXPECT_TRUE(fixture.platform.boxes.empty());
}

}  // namespace
}  // namespace freshen::testing
