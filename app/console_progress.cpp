/*
 * Shows update progress events on a stream. On a terminal it redraws one line in place; elsewhere
 * it writes plain lines. Helpers fit UTF-8 text to a column count and format byte counts and
 * durations. OnProgress, OnUpdateDone and ShowNotice all take the same mutex, so calls from
 * different threads do not interleave their output. For each transfer event, Count adds the step's
 * new bytes to a running total and keeps timed samples; Line builds the text from the event and
 * those samples; Draw rewrites the terminal line and notes the time. EndLine closes an open
 * progress line before any plain line is printed.
 */
#include "app/console_progress.h"

#include <algorithm>
#include <cstdlib>

#include "ui/progress_gate.h"

namespace freshen {
namespace {

using std::chrono::steady_clock;

// Running events redraw at most this often; started and done events always redraw.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// The speed is measured over about the last five seconds of samples, and is shown only once the
// samples span at least half a second.
constexpr auto kSpeedWindow = std::chrono::seconds(5);
constexpr auto kSpeedAfter = std::chrono::milliseconds(500);
constexpr int kShortestName = 8;  // a name cut shorter says nothing
// A 20-cell bar is drawn only on terminals at least 100 columns wide.
constexpr int kBarColumns = 100;
constexpr int kBarWidth = 20;

// Names come from the server's file list: nothing in them may steer the terminal.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become '?'; bytes from 0x80 up pass unchanged, so UTF-8 names survive.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string Label(const ProgressEvent& event) {
  const std::string name = Printable(event.name);
  if (event.step != Step::kFile) return name;
  return name + " (" + std::to_string(event.fileIndex) + "/" + std::to_string(event.fileCount) + ")";
}

// Steps with a URL move bytes; the others (unpacking, installing) only move files.
bool IsTransfer(const ProgressEvent& event) { return !event.url.empty(); }

// A UTF-8 continuation byte has the bit pattern 10xxxxxx, so counting the other bytes counts
// characters, one column each.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t Characters(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

// Example: 3725 seconds gives "1:02:05", and 125 gives "2:05".
std::string Duration(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

}  // namespace


// Walks the bytes and counts a character at each lead byte, stopping at the first lead byte beyond
// `columns`, so the last kept character keeps its continuation bytes. Example: "héllo" in 2
// columns keeps "hé" (3 bytes).
std::string FitColumns(const std::string& text, int columns) {
  if (columns <= 0) return {};
  size_t kept = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    if (IsContinuation(text[end])) continue;
    if (kept == static_cast<size_t>(columns)) break;
    ++kept;
  }
  return text.substr(0, end);
}

// With 3 or fewer columns only dots fit. Example: "abcdefgh" in 6 columns gives "...fgh".
std::string FitTail(const std::string& text, int columns) {
  if (columns <= 0) return {};
  if (Characters(text) <= static_cast<size_t>(columns)) return text;
  if (columns <= 3) return FitColumns("...", columns);
  // The last columns-3 characters, from a character's first byte.
  size_t wanted = static_cast<size_t>(columns - 3);
  size_t start = text.size();
  // Stepping back, wanted drops only at a lead byte, so start lands on a character's first byte.
  while (start > 0 && wanted > 0) {
    --start;
    if (!IsContinuation(text[start])) --wanted;
  }
  return "..." + text.substr(start);
}

// Divides by 1024 until the value is below 1024 or the unit is TiB, showing one decimal below 100.
// Example: 1536 gives "1.5 KiB", and 150000 gives "146 KiB".
std::string HumanBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 100 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

ConsoleProgress::ConsoleProgress(std::FILE* out, int columns, Clock clock)
    : out_(out),
      columns_(columns),
      clock_(std::move(clock)) {}

void ConsoleProgress::OnProgress(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  // Unpacking and installing events draw no bar; only a finished unpack prints a line, after any
  // open bar line is closed.
  if (!IsTransfer(event)) {
    if (event.state == StepState::kDone && event.step == Step::kUnpack) {
      EndLine();
      std::fprintf(out_, "package %s unpacked\n", Printable(event.name).c_str());
    }
    std::fflush(out_);
    return;
  }
  // Count runs for every transfer event, including running events that are not drawn, so the speed
  // samples keep up with the bytes.
  Count(event);
  switch (event.state) {
    case StepState::kStarted:
      // With columns_ at 0 the stream is no terminal, so each transfer gives one line when it
      // starts and nothing is redrawn.
      if (columns_ > 0) {
        Draw(event);
      } else {
        std::fprintf(out_, "fetching %s\n", Label(event).c_str());
      }
      break;
    case StepState::kRunning:
      if (columns_ > 0 && clock_() - drawnAt_ >= kRedrawEvery) Draw(event);
      break;
    case StepState::kDone:
      if (columns_ > 0) Draw(event);
      // The bar is drawn complete first and then closed by EndLine, so "package ... fetched"
      // starts on a line of its own.
      if (event.step == Step::kPackage) {
        EndLine();
        std::fprintf(out_, "package %s fetched\n", Printable(event.name).c_str());
      }
      break;
    case StepState::kFailed: break;  // the run's end says why
  }
  std::fflush(out_);
}

void ConsoleProgress::Count(const ProgressEvent& event) {
  // stepDone counts the current step's bytes from zero, and only its growth is added to moved_, so
  // a repeated or smaller value adds nothing. Example: stepDone 100 then 250 adds 100, then 150.
  if (event.state == StepState::kStarted) stepMoved_ = 0;
  if (event.stepDone > stepMoved_) {
    moved_ += event.stepDone - stepMoved_;
    stepMoved_ = event.stepDone;
  }
  const steady_clock::time_point now = clock_();
  samples_.push_back({now, moved_});
  // One sample older than the window stays: the speed spans the whole window.
  while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindow) samples_.pop_front();
}

std::string ConsoleProgress::Line(const ProgressEvent& event) const {
  // With a run total the line shows the whole update, with runDone capped at the total. Otherwise
  // it shows the step's numbers and StepPercent's answer, which may be empty and then prints as
  // "?%".
  const bool runKnown = event.runTotal > 0;
  const uint64_t done = runKnown ? std::min(event.runDone, event.runTotal) : event.stepDone;
  const uint64_t total = runKnown ? event.runTotal : event.stepTotal;
  std::optional<int32_t> percent;
  if (runKnown) {
    // Example: 300 of 1200 bytes gives 25; total is non-zero here because runKnown holds.
    percent = static_cast<int32_t>(done * 100 / total);
  } else {
    percent = StepPercent(event);
  }

  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent ? *percent : 0);
  std::string text = percent ? number : "  ?%";
  text += "  " + HumanBytes(done) + (total > 0 ? " / " + HumanBytes(total) : "");
  if (event.step == Step::kFile) {
    text += "  file " + std::to_string(event.fileIndex) + "/" + std::to_string(event.fileCount);
  }
  // The speed is the bytes moved between the oldest and newest sample divided by their time span.
  // Time left is the remaining bytes at that speed, shown only when the speed is at least 1 B/s.
  if (samples_.size() >= 2 && samples_.back().at - samples_.front().at >= kSpeedAfter) {
    const double seconds = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    const double speed = static_cast<double>(samples_.back().moved - samples_.front().moved) / seconds;
    text += "  " + HumanBytes(static_cast<uint64_t>(speed)) + "/s";
    if (speed >= 1 && total > done) {
      text += "  " + Duration(static_cast<uint64_t>(static_cast<double>(total - done) / speed)) + " left";
    }
  }
  // One column stays free: a terminal wraps when the last one is written. The
  // numbers come first, then the name (its end); a bar only where the terminal
  // is wide enough for all of them, so it does not come and go with the names.
  const int barWidth = columns_ >= kBarColumns ? kBarWidth : 0;
  std::string line;
  if (barWidth > 0) {
    // Example: 45% of a 20-cell bar fills 9 cells.
    const int filled = percent ? *percent * barWidth / 100 : 0;
    line = "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(barWidth - filled), '.') + "] ";
  }
  line += text;
  // left is the room that remains after the line, the free last column and the two spaces before
  // the name; the name is dropped when fewer than kShortestName columns remain.
  const int left = columns_ - 1 - static_cast<int>(Characters(line)) - 2;
  if (left >= kShortestName) line += "  " + FitTail(Printable(event.name), left);
  return FitColumns(line, columns_ - 1);
}

void ConsoleProgress::Draw(const ProgressEvent& event) {
  // \r returns to the start of the line and ESC [K clears to its end, so a shorter line leaves
  // nothing of the one before.
  std::fprintf(out_, "\r\033[K%s", Line(event).c_str());
  drawnAt_ = clock_();
  lineOpen_ = true;
}

void ConsoleProgress::EndLine() {
  // The line is ended only when a bar line is open, so plain-line output gets no blank lines.
  if (lineOpen_) std::fputc('\n', out_);
  lineOpen_ = false;
}

void ConsoleProgress::OnUpdateDone(const RunResult&) {
  std::lock_guard lock(mutex_);
  EndLine();
  std::fflush(out_);
}

void ConsoleProgress::ShowNotice(const std::string& text) {
  std::lock_guard lock(mutex_);
  EndLine();
  std::fprintf(out_, "freshen: %s\n", Printable(text).c_str());
  std::fflush(out_);
}

}  // namespace freshen
