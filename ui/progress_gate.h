#pragma once
// Turns byte counts of a transfer into the percentages the page is shown:
// whole kilobytes, never 0 or 1, at most 100, and only ever rising over the
// whole run.

#include <cstdint>
#include <optional>

namespace freshen {

class ProgressGate {
 public:
  // `received`: bytes so far (low 32 bits); `total`: the transfer's size, 0 or
  // less when it gave none, in which case `expectedSizeKb` is the divisor.
  // Returns the percentage to show, or nothing.
  std::optional<int32_t> Next(uint32_t received, int32_t total, int32_t expectedSizeKb);
  int32_t last() const { return last_; }

 private:
  int32_t last_ = 0;
};

}  // namespace freshen
