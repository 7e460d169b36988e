// What headless mode prints for a run's progress events.

#include "app/console_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace freshen::testing {
namespace {

// Everything ConsoleProgress writes, read back as text.
class Captured {
 public:
  Captured() : out_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    std::fclose(out_);
    std::free(buffer_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* out() { return out_; }
  std::string Text() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* out_;
};

ProgressEvent Event(Step step, StepState state, std::string name, uint64_t done = 0, uint64_t total = 0) {
  ProgressEvent event;
  event.step = step;
  event.state = state;
  event.name = std::move(name);
  if (step != Step::kUnpack && step != Step::kInstall) event.url = "http://127.0.0.1:9/" + event.name;
  event.stepDone = done;
  event.stepTotal = total;
  return event;
}

ProgressEvent FileEvent(StepState state, std::string name, uint32_t index, uint32_t count) {
  ProgressEvent event = Event(Step::kFile, state, std::move(name));
  event.fileIndex = index;
  event.fileCount = count;
  return event;
}

struct ConsoleRow {
  const char* name;
  std::vector<ProgressEvent> events;
  std::string printed;
};

TEST(ConsoleProgressTest, PlainLinesSayOnlyWhatSucceeded) {
  const std::vector<ConsoleRow> rows = {
      {"package fetched and unpacked",
       {Event(Step::kPackage, StepState::kStarted, "p.zip"),
        Event(Step::kPackage, StepState::kRunning, "p.zip", 10, 20), Event(Step::kPackage, StepState::kDone, "p.zip"),
        Event(Step::kUnpack, StepState::kStarted, "p.zip"), Event(Step::kUnpack, StepState::kDone, "p.zip")},
       "fetching p.zip\npackage p.zip fetched\npackage p.zip unpacked\n"},
      {"failed download: neither fetched nor unpacked",
       {Event(Step::kPackage, StepState::kStarted, "p.zip"), Event(Step::kPackage, StepState::kFailed, "p.zip")},
       "fetching p.zip\n"},
      {"failed unpacking: fetched, not unpacked",
       {Event(Step::kPackage, StepState::kStarted, "p.zip"), Event(Step::kPackage, StepState::kDone, "p.zip"),
        Event(Step::kUnpack, StepState::kStarted, "p.zip"), Event(Step::kUnpack, StepState::kFailed, "p.zip")},
       "fetching p.zip\npackage p.zip fetched\n"},
      {"files one by one, with their place",
       {FileEvent(StepState::kStarted, "lib/a.dat", 1, 2), FileEvent(StepState::kDone, "lib/a.dat", 1, 2),
        FileEvent(StepState::kStarted, "b.txt", 2, 2), FileEvent(StepState::kFailed, "b.txt", 2, 2)},
       "fetching lib/a.dat (1/2)\nfetching b.txt (2/2)\n"},
      {"installing is no transfer",
       {Event(Step::kInstall, StepState::kStarted, "/app/"), Event(Step::kInstall, StepState::kDone, "/app/")},
       ""},
  };
  for (const ConsoleRow& row : rows) {
    Captured captured;
    ConsoleProgress progress(captured.out(), false);
    for (const ProgressEvent& event : row.events) progress.OnProgress(event);
    progress.OnUpdateDone({true, "", RunEnd::kCurrent, {}});
    EXPECT_EQ(captured.Text(), row.printed) << row.name;
  }
}

TEST(ConsoleProgressTest, TheTerminalsBarFollowsTheBytesAndEndsBeforeALine) {
  Captured captured;
  ConsoleProgress progress(captured.out(), true);
  progress.OnProgress(Event(Step::kPackage, StepState::kStarted, "p.zip"));
  progress.OnProgress(Event(Step::kPackage, StepState::kRunning, "p.zip", 51200, 102400));
  progress.OnProgress(Event(Step::kPackage, StepState::kRunning, "p.zip", 51300, 102400));  // still 50%
  progress.OnProgress(Event(Step::kPackage, StepState::kDone, "p.zip", 102400, 102400));
  const std::string bar = "\r\033[K[" + std::string(30, '.') + "]   ?% p.zip" + "\r\033[K[" + std::string(15, '#') +
                          std::string(15, '.') + "]  50% p.zip";
  EXPECT_EQ(captured.Text(), bar + "\npackage p.zip fetched\n");
}

TEST(ConsoleProgressTest, NoticesArePrintedAndNeverWaitedFor) {
  Captured captured;
  ConsoleProgress progress(captured.out(), false);
  progress.ShowNotice("no download location");
  EXPECT_EQ(captured.Text(), "freshen: no download location\n");
}

}  // namespace
}  // namespace freshen::testing
