#include "ui/progress_gate.h"

namespace freshen {

std::optional<int32_t> ProgressGate::Next(uint32_t received, int32_t total, int32_t expectedSizeKb) {
  const int32_t divisor = total > 0 ? total / 1024 : expectedSizeKb;
  if (divisor <= 0) return std::nullopt;
  // received >> 10 is at most 4194303, so the product stays inside 32 bits.
  int32_t percent = static_cast<int32_t>(received >> 10) * 100 / divisor;
  if (percent < 2) return std::nullopt;
  if (percent > 100) percent = 100;
  if (percent <= last_) return std::nullopt;
  last_ = percent;
  return percent;
}

}  // namespace freshen
