/*
 * Formats a progress snapshot as one line and limits how often it is written. On a terminal the
 * line is redrawn in place (carriage return plus erase to end of line) at most every 200 ms.
 * Elsewhere full lines are written at most every 5 s. A change of phase or a phase's last step
 * always passes the limit. Finish closes a line left open on a terminal.
 */
#include "tools/publish_progress.h"

namespace freshen {
namespace {

constexpr auto kTerminalInterval = std::chrono::milliseconds(200);
constexpr auto kLineInterval = std::chrono::seconds(5);

std::string Megabytes(uint64_t bytes) {
  char text[32];
  // Decimal megabytes with one decimal place: 1234567 bytes print as "1.2".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

std::string ProgressPrinter::Describe(const PublishProgress& progress) {
  return progress.phase + " " + std::to_string(progress.doneItems) + "/" + std::to_string(progress.totalItems) + " " +
         progress.items + ", " + Megabytes(progress.doneBytes) + "/" + Megabytes(progress.totalBytes) + " MB";
}

void ProgressPrinter::Show(const PublishProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  // A phase with 0 of 0 items counts as done.
  const bool phaseDone = progress.doneItems == progress.totalItems;
  const bool newPhase = progress.phase != lastPhase_;
  if (terminal_) {
    if (!newPhase && !phaseDone && now - lastShown_ < kTerminalInterval) return;
    // Ends the previous phase's last redrawn line so that it stays visible.
    if (newPhase && lineOpen_) std::fputc('\n', out_);
    std::fprintf(out_, "\r\x1b[Kfreshen-publish: %s", Describe(progress).c_str());
    lineOpen_ = true;
  } else {
    // The first step of a phase is shown only when the phase lasts.
    if (newPhase && !phaseDone) {
      lastShown_ = now;
      lastPhase_ = progress.phase;
      return;
    }
    if (!phaseDone && now - lastShown_ < kLineInterval) return;
    std::fprintf(out_, "freshen-publish: %s\n", Describe(progress).c_str());
  }
  std::fflush(out_);
  lastShown_ = now;
  lastPhase_ = progress.phase;
}

void ProgressPrinter::Finish() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace freshen
