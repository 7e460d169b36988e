// The page's percentages and what the page is told while a run goes on.

#include "ui/script_bridge.h"

#include <gtest/gtest.h>

#include "tests/support/noise.h"
#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"
#include "ui/progress_gate.h"

namespace freshen::testing {
namespace {

using Call = FakeBrowser::Call;

// A running package-step event with byte counts for the step and an expected size in KiB.
ProgressEvent Running(uint64_t done, uint64_t total, int32_t expectedSizeKb) {
  ProgressEvent event;
  event.step = Step::kPackage;
  event.state = StepState::kRunning;
  event.stepDone = done;
  event.stepTotal = total;
  event.expectedSizeKb = expectedSizeKb;
  return event;
}

struct Counts {
  uint64_t done;
  uint64_t total;
  int32_t expectedSizeKb;
};

struct ProgressRow {
  const char* name;
  std::vector<Counts> events;
  std::vector<int32_t> shown;  // every percentage that reached the page, in order
};

// Done and total are cut to whole KiB; with a total of 0 KiB the expected size is the divisor, and
// a divisor of zero or below shows nothing. For example, 51200 of 102400 bytes is 50 of 100 KiB,
// so 50; 10240 bytes with no total and 20 KiB expected is also 50; 1024 of 102400 is 1 and is held
// back; 1 of 3 GiB is 33 because the total, not the expected size, divides.
TEST(ProgressGateTest, FollowsTheArithmeticOfThePercentages) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::vector<ProgressRow> rows = {
      {"half of a known total", {{51200, 102400, 0}}, {50}},
      {"total below 1 KiB gives divisor 0", {{500, 1023, 0}, {1023, 1, 7}}, {}},
      {"no total and no expected size", {{4096, 0, 0}}, {}},
      {"no total: the expected size divides", {{10240, 0, 20}}, {50}},
      {"negative expected size", {{10240, 0, -20}}, {}},
      {"done cut to whole KiB: 1023 bytes count as none", {{1023, 1024, 0}}, {}},
      {"0 and 1 are never shown", {{1024, 102400, 0}, {2048, 102400, 0}}, {2}},
      {"more than the total shows 100 once", {{300000, 102400, 0}, {400000, 102400, 0}}, {100}},
      {"never lower, never the same",
       {{51200, 102400, 0}, {40960, 102400, 0}, {51200, 102400, 0}, {61440, 102400, 0}},
       {50, 60}},
      {"a second step waits until it passes the first",
       {{81920, 102400, 0}, {10240, 20480, 0}, {17408, 20480, 0}},
       {80, 85}},
      {"after 100 nothing more", {{102400, 102400, 0}, {5120, 10240, 0}, {10240, 10240, 0}}, {100}},
      {"counts over 4 GiB are not cut", {{5 * kGiB, 10 * kGiB, 0}, {8 * kGiB, 10 * kGiB, 0}}, {50, 80}},
      {"a total over 2 GiB divides as itself", {{kGiB, 3 * kGiB, 200}}, {33}},
      {"an expected size of 4 GiB", {{3 * kGiB, 0, 4194304}}, {75}},
  };
  for (const ProgressRow& row : rows) {
    ProgressGate gate;
    std::vector<int32_t> shown;
    for (const Counts& counts : row.events) {
      // Next yields a percentage only when it is one the page should be sent.
      if (auto percent = gate.Next(Running(counts.done, counts.total, counts.expectedSizeKb))) {
        shown.push_back(*percent);
      }
    }
    EXPECT_EQ(shown, row.shown) << row.name;
  }
}

// 30 of 80 KiB is 37.5, sent as 37; the same event a second time sends nothing.
TEST(ScriptBridgeTest, ProgressReachesThePageAsText) {
  FakeBrowser browser;
  ScriptBridge script;
  script.Attach(&browser);
  script.ShowProgress(Running(30 * 1024, 80 * 1024, 0));
  script.ShowProgress(Running(30 * 1024, 80 * 1024, 0));
  EXPECT_EQ(browser.calls, (std::vector<Call>{{kProgressScriptFunction, {"37"}}}));
}

// `atMs` is the time since the start; `done` and `total` are the bytes of the whole run.
struct OverallStep {
  int atMs;
  uint64_t done;
  uint64_t total;
  StepState state;
};

struct OverallRow {
  const char* name;
  std::vector<OverallStep> steps;
  std::vector<OverallFigures> shown;
};

// Speed is the bytes gained since the oldest sample kept, and time left is rounded up: 3000 bytes
// in 1 s leaves 7000/3000, shown as 3. With no total, 500 to 4500 over 2 s is 2000. At 11 s the
// samples from 0 s and 1 s have aged out, so the speed is 10000 bytes over 5 s, 2000, and
// 390000/2000 gives 195. An update 100 ms after the last one is dropped unless a step ends or the
// run is complete.
TEST(OverallProgressTest, BytesSpeedAndTimeLeftOfTheWholeUpdate) {
  using std::nullopt;
  constexpr auto kRunning = StepState::kRunning;
  const std::vector<OverallRow> rows = {
      {"nothing moved yet: nothing shown", {{0, 0, 0, kRunning}}, {}},
      {"no speed is guessed in the first second",
       {{0, 1000, 100000, kRunning}, {500, 50000, 100000, kRunning}},
       {{1000, 100000, 0, nullopt}, {50000, 100000, 0, nullopt}}},
      {"speed over the seconds seen, time left rounded up",
       {{0, 0, 10000, StepState::kStarted}, {1000, 3000, 10000, kRunning}, {2000, 6000, 10000, kRunning}},
       {{0, 10000, 0, nullopt}, {3000, 10000, 3000, 3}, {6000, 10000, 3000, 2}}},
      {"a few times a second at most",
       {{0, 1000, 10000, kRunning}, {100, 2000, 10000, kRunning}, {300, 3000, 10000, kRunning}},
       {{1000, 10000, 0, nullopt}, {3000, 10000, 0, nullopt}}},
      {"a step's end goes out at once",
       {{0, 1000, 10000, kRunning}, {100, 2000, 10000, StepState::kDone}},
       {{1000, 10000, 0, nullopt}, {2000, 10000, 0, nullopt}}},
      {"the end: nothing left",
       {{0, 1000, 10000, kRunning}, {100, 10000, 10000, kRunning}},
       {{1000, 10000, 0, nullopt}, {10000, 10000, 0, 0}}},
      {"more than expected counts as all", {{0, 12000, 10000, kRunning}}, {{10000, 10000, 0, 0}}},
      {"no total: bytes and speed only",
       {{0, 0, 0, kRunning}, {0, 500, 0, kRunning}, {2000, 4500, 0, kRunning}},
       {{500, 0, 0, nullopt}, {4500, 0, 2000, nullopt}}},
      {"the speed forgets what is older than its window",
       {{0, 0, 1000000, kRunning},
        {1000, 100000, 1000000, kRunning},
        {6000, 600000, 1000000, kRunning},
        {11000, 610000, 1000000, kRunning}},
       {{0, 1000000, 0, nullopt},
        {100000, 1000000, 100000, 9},
        {600000, 1000000, 100000, 4},
        {610000, 1000000, 2000, 195}}},
      {"the same figures are not sent twice",
       {{0, 1000, 10000, kRunning}, {400, 1000, 10000, kRunning}},
       {{1000, 10000, 0, nullopt}}},
  };
  for (const OverallRow& row : rows) {
    OverallProgress overall;
    // A fixed starting point, so every time comes only from `atMs` and never from the real clock.
    const auto start = OverallProgress::Clock::time_point{} + std::chrono::hours(1);
    std::vector<OverallFigures> shown;
    for (const OverallStep& step : row.steps) {
      ProgressEvent event;
      event.step = Step::kFile;
      event.state = step.state;
      event.runDone = step.done;
      event.runTotal = step.total;
      if (auto figures = overall.Next(event, start + std::chrono::milliseconds(step.atMs))) shown.push_back(*figures);
    }
    // Compared field by field, so a failure names the figure and the row entry that differ.
    ASSERT_EQ(shown.size(), row.shown.size()) << row.name;
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].done, row.shown[i].done) << row.name << " #" << i;
      EXPECT_EQ(shown[i].total, row.shown[i].total) << row.name << " #" << i;
      EXPECT_EQ(shown[i].bytesPerSecond, row.shown[i].bytesPerSecond) << row.name << " #" << i;
      EXPECT_EQ(shown[i].secondsLeft, row.shown[i].secondsLeft) << row.name << " #" << i;
    }
  }
}

// A manifest's release number alone sends nothing; the first file event sends the release and then
// the figures, with an empty time left while no speed is known. Two seconds later, 2048 more bytes
// gives 1024 a second and (8192 − 4096)/1024 = 4 seconds left. Replay resends only the release and
// the latest figures.
TEST(ScriptBridgeTest, TheReleaseAndTheWholeUpdateReachPagesThatDefineThemAndALatePageAgain) {
  FakeBrowser browser;
  ScriptBridge script;
  script.Attach(&browser);
  const auto start = OverallProgress::Clock::time_point{} + std::chrono::hours(1);
  ProgressEvent manifest;
  manifest.step = Step::kManifest;
  manifest.state = StepState::kDone;
  manifest.release = 7;
  script.ShowProgress(manifest, start);
  EXPECT_TRUE(browser.calls.empty()) << "an offered release is not yet one being installed";

  ProgressEvent file;
  file.step = Step::kFile;
  file.state = StepState::kRunning;
  file.release = 7;
  file.runDone = 2048;
  file.runTotal = 8192;
  script.ShowProgress(file, start);
  file.runDone = 4096;
  script.ShowProgress(file, start + std::chrono::seconds(2));
  const std::vector<Call> expected = {
      {kReleaseScriptFunction, {"7"}},
      {kOverallScriptFunction, {"2048", "8192", "0", ""}},
      {kOverallScriptFunction, {"4096", "8192", "1024", "4"}},
  };
  EXPECT_EQ(browser.calls, expected);

  // A page that loads now learns what it missed.
  browser.calls.clear();
  script.Replay();
  EXPECT_EQ(browser.calls, (std::vector<Call>{expected[0], expected[2]}));
}

// Calls made before a browser is attached are dropped, not queued for later.
TEST(ScriptBridgeTest, CallsBeforeTheBrowserIsAttachedAreDropped) {
  ScriptBridge script;
  script.ShowFailure({false, "no server", RunEnd::kFailed, {}});
  script.Signal();
  FakeBrowser browser;
  script.Attach(&browser);
  script.Signal();
  EXPECT_EQ(browser.calls, (std::vector<Call>{{kSignalScriptFunction, {}}}));
}

struct StepRow {
  const char* name;
  Step step;
  StepState state;
  bool currentFile;
};

// The file function is called only when a package download or its unpacking is done or has failed,
// and the name is passed as it is, quotes and space included.
TEST(ScriptBridgeTest, ThePackagesPathIsShownWhenItsDownloadAndItsUnpackingEnd) {
  const std::vector<StepRow> rows = {
      {"package downloaded", Step::kPackage, StepState::kDone, true},
      {"package download failed", Step::kPackage, StepState::kFailed, true},
      {"package unpacked", Step::kUnpack, StepState::kDone, true},
      {"unpacking failed", Step::kUnpack, StepState::kFailed, true},
      {"package download starts", Step::kPackage, StepState::kStarted, false},
      {"unpacking starts", Step::kUnpack, StepState::kStarted, false},
      {"a file arrived", Step::kFile, StepState::kDone, false},
      {"the manifest arrived", Step::kManifest, StepState::kDone, false},
      {"the list arrived", Step::kList, StepState::kDone, false},
      {"installed", Step::kInstall, StepState::kDone, false},
  };
  for (const StepRow& row : rows) {
    FakeBrowser browser;
    ScriptBridge script;
    script.Attach(&browser);
    ProgressEvent event;
    event.step = row.step;
    event.state = row.state;
    event.name = "/opt/app/\"quoted\" name.bin";
    script.ShowProgress(event);
    const std::vector<Call> expected =
        row.currentFile ? std::vector<Call>{{kFileScriptFunction, {event.name}}} : std::vector<Call>{};
    EXPECT_EQ(browser.calls, expected) << row.name;
  }
}

// Every failed end sends the reason and the end's word before progress 100 and finished; a success
// sends only the last two.
TEST(ScriptBridgeTest, TheEndedDisplayTellsAFailureFirst) {
  struct Row {
    const char* name;
    RunResult outcome;
    std::vector<Call> calls;
  };
  const std::vector<Row> rows = {
      {"succeeded",
       {true, "", RunEnd::kCurrent, {}},
       {{kProgressScriptFunction, {"100"}}, {kFinishedScriptFunction, {}}}},
      {"failed, installation whole",
       {false, "no server", RunEnd::kFailed, {}},
       {{kFailedScriptFunction, {"no server", "failed"}},
        {kProgressScriptFunction, {"100"}},
        {kFinishedScriptFunction, {}}}},
      {"locked out",
       {false, "another freshen run (pid 7) is updating /opt/app/", RunEnd::kLocked, {}},
       {{kFailedScriptFunction, {"another freshen run (pid 7) is updating /opt/app/", "locked"}},
        {kProgressScriptFunction, {"100"}},
        {kFinishedScriptFunction, {}}}},
      {"installation not whole",
       {false, "cannot finish the install", RunEnd::kUnfinished, {}},
       {{kFailedScriptFunction, {"cannot finish the install", "unfinished"}},
        {kProgressScriptFunction, {"100"}},
        {kFinishedScriptFunction, {}}}},
  };
  for (const Row& row : rows) {
    FakeBrowser browser;
    ScriptBridge script;
    script.Attach(&browser);
    script.ShowEnded(row.outcome);
    EXPECT_EQ(browser.calls, row.calls) << row.name;
  }
}

TEST(ScriptBridgeTest, AFailedStartReachesThePageWithItsReason) {
  FakeBrowser browser;
  ScriptBridge script;
  script.Attach(&browser);
  script.ShowStartFailure("cannot start /opt/app/program: No such file or directory");
  EXPECT_EQ(
      browser.calls,
      (std::vector<Call>{{kStartFailedScriptFunction, {"cannot start /opt/app/program: No such file or directory"}}}));
}

// A real run against a published release of about 400 KiB: every percentage sent is above the one
// before, the last is 100, and the file function is called twice, first naming the downloaded
// package.
TEST(ScriptBridgeTest, AWholeRunSendsRisingProgressThePackageStepsAndTheEnd) {
  PageFixture fixture;
  fixture.release.Publish({{"a.bin", Noise(400 * 1024)}, {"b.txt", "bee"}});
  fixture.Create();
  fixture.WaitForRunEnd();
  const auto progress = fixture.CallsOf(kProgressScriptFunction);
  ASSERT_FALSE(progress.empty());
  // Starting at 1 makes the first EXPECT_GT also check that 0 and 1 are never sent.
  int last = 1;
  for (const auto& call : progress) {
    const int value = std::stoi(call.args.at(0));
    EXPECT_GT(value, last);
    last = value;
  }
  EXPECT_EQ(last, 100);
  const auto files = fixture.CallsOf(kFileScriptFunction);
  ASSERT_EQ(files.size(), 2u) << "once after the download, once after unpacking";
  EXPECT_NE(files[0].args.at(0).find("package-1.zip"), std::string::npos);
  EXPECT_TRUE(fixture.CallsOf(kFailedScriptFunction).empty());
}

}  // namespace
}  // namespace freshen::testing
