/*
 * Turns progress events into overall figures: speed is estimated from samples spanning about
 * kWindow, and figures are passed on only when due and changed.
 */
#include "ui/overall_progress.h"

#include <algorithm>

namespace freshen {

std::optional<OverallFigures> OverallProgress::Next(const ProgressEvent& event, Clock::time_point now) {
  if (event.runDone == 0 && event.runTotal == 0) return std::nullopt;
  OverallFigures figures;
  figures.total = event.runTotal;
  figures.done = figures.total > 0 ? std::min(event.runDone, figures.total) : event.runDone;

  samples_.push_back({now, figures.done});
  while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.at);
  if (span >= kFirstGuess && figures.done > oldest.done) {
    // For example, 300000 more bytes over 1500 ms give 200000 bytes per second; secondsLeft rounds
    // up, so 250000 bytes left at that rate gives 2.
    figures.bytesPerSecond = (figures.done - oldest.done) * 1000 / static_cast<uint64_t>(span.count());
  }
  if (figures.total > 0 && figures.done >= figures.total) {
    figures.secondsLeft = 0;
  } else if (figures.total > 0 && figures.bytesPerSecond > 0) {
    figures.secondsLeft = (figures.total - figures.done + figures.bytesPerSecond - 1) / figures.bytesPerSecond;
  }

  const bool stepEnded = event.state == StepState::kDone || event.state == StepState::kFailed;
  const bool due = !last_ || now - lastSent_ >= kGap || stepEnded || figures.secondsLeft == 0;
  if (!due || figures == last_) return std::nullopt;
  last_ = figures;
  lastSent_ = now;
  return figures;
}

}  // namespace freshen
