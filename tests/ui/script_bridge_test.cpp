// Progress arithmetic and the calls the page receives while a run goes on.

#include <gtest/gtest.h>

#include "tests/support/noise.h"
#include "tests/ui/page_fixture.h"
#include "ui/page_protocol.h"
#include "ui/progress_gate.h"

namespace freshen::testing {
namespace {

struct Report {
  uint32_t received;
  int32_t total;
  int32_t expectedSizeKb;
};

struct ProgressRow {
  const char* name;
  std::vector<Report> reports;
  std::vector<int32_t> shown;  // every percentage that reached the page, in order
};

TEST(ProgressGateTest, FollowsTheArithmeticOfThePercentages) {
  const std::vector<ProgressRow> rows = {
      {"half of a known total", {{51200, 102400, 0}}, {50}},
      {"total below 1 KiB gives divisor 0", {{500, 1023, 0}, {1023, 1, 7}}, {}},
      {"no total and no expected size", {{4096, 0, 0}, {4096, -5, 0}}, {}},
      {"no total: the expected size divides", {{10240, 0, 20}}, {50}},
      {"negative expected size", {{10240, 0, -20}}, {}},
      {"received cut to whole KiB: 1023 bytes count as none", {{1023, 1024, 0}}, {}},
      {"0 and 1 are never shown", {{1024, 102400, 0}, {2048, 102400, 0}}, {2}},
      {"more than the total shows 100 once", {{300000, 102400, 0}, {400000, 102400, 0}}, {100}},
      {"never lower, never the same",
       {{51200, 102400, 0}, {40960, 102400, 0}, {51200, 102400, 0}, {61440, 102400, 0}},
       {50, 60}},
      {"a second transfer waits until it passes the first",
       {{81920, 102400, 0}, {10240, 20480, 0}, {17408, 20480, 0}},
       {80, 85}},
      {"after 100 nothing more", {{102400, 102400, 0}, {5120, 10240, 0}, {10240, 10240, 0}}, {100}},
      {"4 GiB counts arrive as their low 32 bits", {{0xFFFFFC00u, 0, 4194304}}, {99}},
      {"total over 2 GiB reads as negative: the expected size divides",
       {{102400, static_cast<int32_t>(0x80000000u), 200}},
       {50}},
  };
  for (const ProgressRow& row : rows) {
    ProgressGate gate;
    std::vector<int32_t> shown;
    for (const Report& report : row.reports) {
      if (auto percent = gate.Next(report.received, report.total, report.expectedSizeKb)) shown.push_back(*percent);
    }
    EXPECT_EQ(shown, row.shown) << row.name;
  }
}

TEST(ScriptBridgeTest, ProgressReachesThePageAsText) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  fixture.calls().clear();
  ProgressEvent event;
  event.step = Step::kPackage;
  event.state = StepState::kRunning;
  event.stepDone = 30 * 1024;
  event.stepTotal = 80 * 1024;
  page.OnProgressMessage(event);
  page.OnProgressMessage(event);
  EXPECT_EQ(fixture.calls(), (std::vector<FakeBrowser::Call>{{kProgressScriptFunction, {"37"}}}));
}

TEST(ScriptBridgeTest, CurrentFileCarriesTheTransfersLocalPath) {
  PageFixture fixture;
  PageDialog& page = fixture.Create();
  fixture.WaitForRunEnd();
  fixture.calls().clear();
  page.OnCurrentFile("/opt/app/\"quoted\" name.bin");
  EXPECT_EQ(fixture.calls(), (std::vector<FakeBrowser::Call>{{kFileScriptFunction, {"/opt/app/\"quoted\" name.bin"}}}));
}

TEST(ScriptBridgeTest, AWholeRunSendsRisingProgressThePackageStepsAndTheEnd) {
  PageFixture fixture;
  fixture.release.Publish({{"a.bin", Noise(400 * 1024)}, {"b.txt", "bee"}});
  fixture.Create();
  fixture.WaitForRunEnd();
  const auto progress = fixture.CallsOf(kProgressScriptFunction);
  ASSERT_FALSE(progress.empty());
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
