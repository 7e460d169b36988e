// What headless mode prints for a run's progress events.

#include "app/console_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace freshen::testing {
namespace {

// Everything ConsoleProgress writes, read back as text.
class Captured {
 public:
  // open_memstream gives a FILE* that writes into a growing malloc'd buffer. buffer_ and size_ are
  // brought up to date on fflush and fclose, so Text flushes first, and the destructor closes the
  // stream before freeing the buffer.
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
  // Declared before out_, so these defaults are applied before open_memstream stores into them;
  // declared after, they would overwrite what it stored.
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* out_;
};

// Only package and file steps get a url; unpack and install events carry none. The step counts
// default to 0, meaning nothing known yet.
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

// index is 1-based, as the printed "(1/2)" shows.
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
  // With 0 columns the output is plain lines: a start prints "fetching", a done package prints
  // "fetched", and a done unpack prints "unpacked". Running and failed events add nothing, file
  // lines carry their place, control bytes in a name print as '?', and the install step prints
  // nothing.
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
      {"a name cannot steer the terminal",
       {Event(Step::kPackage, StepState::kStarted, "p\033]0;title\a.zip"),
        Event(Step::kPackage, StepState::kDone, "p\033]0;title\a.zip")},
       "fetching p?]0;title?.zip\npackage p?]0;title?.zip fetched\n"},
      {"installing is no transfer",
       {Event(Step::kInstall, StepState::kStarted, "/app/"), Event(Step::kInstall, StepState::kDone, "/app/")},
       ""},
  };
  for (const ConsoleRow& row : rows) {
    Captured captured;
    ConsoleProgress progress(captured.out(), 0);
    for (const ProgressEvent& event : row.events) progress.OnProgress(event);
    // The end of a successful run adds nothing to plain output: every expected text ends with the
    // last event's line.
    progress.OnUpdateDone({true, "", RunEnd::kCurrent, {}});
    EXPECT_EQ(captured.Text(), row.printed) << row.name;
  }
}

// A clock the test moves.
struct TestClock {
  // Time moves only when the test adds to `now`. The lambda captures `this`, so the clock must
  // outlive the ConsoleProgress that holds it.
  std::chrono::steady_clock::time_point now{};
  ConsoleProgress::Clock Function() {
    return [this] { return now; };
  }
};

// What a terminal shows of `text`: the lines drawn in place, each as it was
// last written before the next "\r".
std::vector<std::string> Redraws(const std::string& text) {
  // Each redraw starts with "\r\033[K", a carriage return and an erase to the end of the line, and
  // runs to the next \r, \n or the end. Example: "\r\033[Kab\r\033[Kcd" gives {"ab", "cd"}.
  std::vector<std::string> drawn;
  size_t at = 0;
  while ((at = text.find("\r\033[K", at)) != std::string::npos) {
    at += 4;
    const size_t end = text.find_first_of("\r\n", at);
    drawn.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return drawn;
}

size_t Columns(const std::string& line) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point: "\xc3\xa9"
  // is two bytes and one column.
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Three files of 400 KiB, fetched at 1 MiB/s (10 KiB every 10 ms), the run's total known.
void FetchThreeFiles(ConsoleProgress& progress, TestClock& clock, const std::string& name) {
  // 10240 bytes every 10 ms is 1,024,000 B/s, which prints as 1000 KiB/s. Each file takes 40
  // running events; the three together take 1.2 s and 1,228,800 bytes, which prints as 1.2 MiB.
  constexpr uint64_t kFile = 400 * 1024;
  for (uint32_t index = 1; index <= 3; ++index) {
    ProgressEvent event = FileEvent(StepState::kStarted, name + std::to_string(index), index, 3);
    event.runTotal = 3 * kFile;
    event.runDone = (index - 1) * kFile;
    progress.OnProgress(event);
    // Runs from 10240 to 409600 in steps of 10240, so the last event reports the file exactly
    // complete.
    for (uint64_t done = 10240; done <= kFile; done += 10240) {
      clock.now += std::chrono::milliseconds(10);
      event.state = StepState::kRunning;
      event.stepDone = done;
      event.stepTotal = kFile;
      event.runDone = (index - 1) * kFile + done;
      progress.OnProgress(event);
    }
    event.state = StepState::kDone;
    progress.OnProgress(event);
  }
}

TEST(ConsoleProgressTest, OnATerminalOneLineIsRedrawnInPlaceAndNeverWiderThanTheTerminal) {
  // Four widths with three names: a short one, one longer than any width, and one made mostly of
  // multibyte bytes.
  for (const int columns : {120, 80, 40, 24}) {
    for (const std::string& name : {std::string("lib/core.dat"), std::string(150, 'n') + "/tail-of-the-name-",
                                    "\xc3\xa9t\xc3\xa9/" + std::string(100, '\xe2') + "-"}) {
      Captured captured;
      TestClock clock;
      ConsoleProgress progress(captured.out(), columns, clock.Function());
      FetchThreeFiles(progress, clock, name);
      const std::string beforeTheEnd = captured.Text();
      EXPECT_EQ(beforeTheEnd.find('\n'), std::string::npos) << columns << ": every redraw stays on its line";
      progress.OnUpdateDone({true, "", RunEnd::kCurrent, {}});
      EXPECT_EQ(captured.Text(), beforeTheEnd + "\n") << "the end leaves the line";

      const std::vector<std::string> drawn = Redraws(beforeTheEnd);
      // At the 100 ms limit, 1.2 s of events gives about a dozen draws; 3 × 40 is one draw per
      // running event.
      ASSERT_GT(drawn.size(), 10u) << columns;
      EXPECT_LT(drawn.size(), 3u * 40u) << columns << ": redrawn at most every 100 ms, not for every block";
      for (const std::string& line : drawn) {
        // Strictly below the width, so the last column stays empty.
        EXPECT_LT(Columns(line), static_cast<size_t>(columns)) << columns << ": " << line;
      }
      if (columns == 120) {
        // At 120 columns a 20-cell bar fits, full at the end.
        EXPECT_TRUE(drawn.back().starts_with("[####################] 100%")) << drawn.back();
      }
      if (columns == 80) {
        // At 80 columns the bar is dropped for the name's room. The middle draw falls in file 2
        // and shows the run total, the file's place, the speed and a time left.
        EXPECT_EQ(drawn.back().find('['), std::string::npos) << "no bar: the name has the room";
        const std::string& middle = drawn[drawn.size() / 2];
        EXPECT_NE(middle.find("/ 1.2 MiB"), std::string::npos) << middle;
        EXPECT_NE(middle.find("file 2/3"), std::string::npos) << middle;
        EXPECT_NE(middle.find("1000 KiB/s"), std::string::npos) << middle;
        EXPECT_NE(middle.find("left"), std::string::npos) << middle;
        EXPECT_NE(drawn.back().find("100%  1.2 MiB / 1.2 MiB  file 3/3"), std::string::npos) << drawn.back();
        // Each name ends with its index, so a final "3" shows a cut name keeps its tail.
        EXPECT_TRUE(drawn.back().ends_with("3")) << "the name's end is kept: " << drawn.back();
      }
    }
  }
}

TEST(ConsoleProgressTest, TheLineSaysNothingFetchedAfterAFailedStep) {
  Captured captured;
  TestClock clock;
  ConsoleProgress progress(captured.out(), 80, clock.Function());
  progress.OnProgress(Event(Step::kPackage, StepState::kStarted, "p.zip"));
  // One second passes, more than the redraw interval, so the running event is drawn: 51200 of
  // 102400 is 50%.
  clock.now += std::chrono::seconds(1);
  progress.OnProgress(Event(Step::kPackage, StepState::kRunning, "p.zip", 51200, 102400));
  progress.OnProgress(Event(Step::kPackage, StepState::kFailed, "p.zip", 51200, 102400));
  progress.OnUpdateDone({false, "cut short", RunEnd::kFailed, {}});
  const std::string text = captured.Text();
  EXPECT_EQ(text.find("fetched"), std::string::npos) << text;
  EXPECT_NE(text.find(" 50%  50.0 KiB / 100 KiB"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << "the summary starts on a line of its own";
}

TEST(ConsoleProgressTest, TextIsCutToColumnsWithoutSplittingACharacter) {
  const std::string e = "\xc3\xa9";  // é: two bytes, one column
  // FitColumns keeps whole characters up to the limit, so an "é" that would cross it is dropped.
  EXPECT_EQ(FitColumns("abcdef", 4), "abcd");
  EXPECT_EQ(FitColumns("ab" + e + e + "c", 3), "ab" + e);
  EXPECT_EQ(FitColumns("abc", 0), "");
  EXPECT_EQ(FitTail("short", 5), "short");
  // The "..." counts toward the width: 10 columns keep the last 7, "ame.dat". Below 3 columns only
  // dots remain (2 gives "..").
  EXPECT_EQ(FitTail("a/long/name.dat", 10), "...ame.dat");
  EXPECT_EQ(FitTail(e + e + e + e + e, 4), "..." + e);
  EXPECT_EQ(FitTail("abcdef", 2), "..");
  // Below 1024 whole bytes are printed; 1536 / 1024 = 1.5 KiB; 5 << 30 is 5.0 GiB.
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(5ull << 30), "5.0 GiB");
}

TEST(ConsoleProgressTest, NoticesArePrintedAndNeverWaitedFor) {
  Captured captured;
  ConsoleProgress progress(captured.out(), 0);
  // A notice is written at once with the "freshen: " prefix and a newline; the call returns
  // without waiting for input.
  progress.ShowNotice("no download location");
  EXPECT_EQ(captured.Text(), "freshen: no download location\n");
}

}  // namespace
}  // namespace freshen::testing
