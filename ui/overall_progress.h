#pragma once
// The whole update as a person follows it: bytes done of the bytes expected,
// the speed over the last few seconds, and the time left at that speed. Fed
// with the run's progress events as they arrive; portable and clock-free (the
// caller passes the time), so it is tested with made-up times.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/update_sink.h"

namespace freshen {

struct OverallFigures {
  uint64_t done = 0;
  uint64_t total = 0;           // 0: not known
  uint64_t bytesPerSecond = 0;  // 0: not known yet
  std::optional<uint64_t> secondsLeft;
  friend bool operator==(const OverallFigures&, const OverallFigures&) = default;
};

class OverallProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // The speed is taken over this much of the recent past.
  static constexpr std::chrono::milliseconds kWindow{5000};
  // Before this much has been seen, no speed is guessed.
  static constexpr std::chrono::milliseconds kFirstGuess{1000};
  // Figures go out at most this often, except the last ones of a transfer.
  static constexpr std::chrono::milliseconds kGap{250};

  // The figures to show for `event` seen at `now`, or nothing when too soon
  // after the last ones or when the event moves no bytes of the update.
  std::optional<OverallFigures> Next(const ProgressEvent& event, Clock::time_point now);
  // The last figures given out, if any.
  const std::optional<OverallFigures>& last() const { return last_; }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t done;
  };
  std::deque<Sample> samples_;
  std::optional<OverallFigures> last_;
  Clock::time_point lastSent_{};
};

}  // namespace freshen
