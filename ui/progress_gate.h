#pragma once
// The page's percentages, computed in this one place from the run's progress
// events: whole kilobytes, never 0 or 1, at most 100, and only ever rising
// over the whole run.

#include <cstdint>
#include <optional>

#include "engine/update_sink.h"

namespace freshen {

// The share of a step done as the page counts it: whole kilobytes of
// `stepDone` against `stepTotal` in whole kilobytes, or against
// `expectedSizeKb` while the total is unknown; at most 100. Nothing when
// neither gives a divisor (a total under 1 KiB gives none). 64-bit throughout.
std::optional<int32_t> StepPercent(const ProgressEvent& event);

class ProgressGate {
 public:
  // The percentage to show for `event`, or nothing: nothing below 2 and
  // nothing that is not above every percentage shown before.
  std::optional<int32_t> Next(const ProgressEvent& event);
  int32_t last() const { return last_; }

 private:
  int32_t last_ = 0;
};

}  // namespace freshen
