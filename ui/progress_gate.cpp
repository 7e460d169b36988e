/*
 * Turns a progress event into the page's percentage, then lets through only values of 2 or more
 * that rise above every value shown before.
 */
#include "ui/progress_gate.h"

#include <algorithm>

namespace freshen {

std::optional<int32_t> StepPercent(const ProgressEvent& event) {
  // With stepTotal 10240 the divisor is 10 KiB, so a stepDone of 5120 gives 5 whole KiB and
  // 5*100/10 = 50.
  const uint64_t divisor =
      event.stepTotal > 0 ? event.stepTotal / 1024 : static_cast<uint64_t>(std::max(event.expectedSizeKb, 0));
  if (divisor == 0) return std::nullopt;
  // stepDone >> 10 is below 2^54, so the product stays inside 64 bits.
  return static_cast<int32_t>(std::min<uint64_t>((event.stepDone >> 10) * 100 / divisor, 100));
}

std::optional<int32_t> ProgressGate::Next(const ProgressEvent& event) {
  const std::optional<int32_t> percent = StepPercent(event);
  if (!percent || *percent < 2 || *percent <= last_) return std::nullopt;
  last_ = *percent;
  return percent;
}

}  // namespace freshen
