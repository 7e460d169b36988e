#pragma once
// Turns what the stages do into ProgressEvents: each step is begun and ended
// once, and while a transfer runs its byte counts go out with the step's and
// the whole run's totals. Worker thread only.

#include <cstdint>

#include "engine/update_sink.h"
#include "services/downloader.h"

namespace freshen {

class ProgressReporter {
 public:
  // `sink` may be null: nothing is told.
  explicit ProgressReporter(UpdateSink* sink) : sink_(sink) {}

  // Bytes the whole update is expected to move (0: unknown). The run's count
  // starts again here: the manifest and lists fetched before are not part of
  // the total, and counting them would take the run past 100%.
  void SetRunTotal(uint64_t bytes) {
    runTotal_ = bytes;
    finishedBytes_ = 0;
  }
  // The manifest's package size; kept for every later event.
  void SetExpectedSizeKb(int32_t kb) { expectedSizeKb_ = kb; }
  // The release the manifest offers; kept for every later event.
  void SetRelease(int64_t release) { release_ = release; }

  // Starts `step`; its name, url, file index and total are taken from `event`.
  void Begin(ProgressEvent event);
  // Bytes of the running step so far, and its total when the transfer knows it.
  void Advance(uint64_t done, uint64_t total);
  // A transfer progress callback that advances the running step.
  TransferProgress ForTransfer();
  // Ends the running step; its bytes count towards the run from here on.
  void End(bool succeeded);

 private:
  void Send(StepState state);

  UpdateSink* sink_;
  ProgressEvent current_;
  uint64_t runTotal_ = 0;
  uint64_t finishedBytes_ = 0;
  int32_t expectedSizeKb_ = 0;
  int64_t release_ = 0;
};

}  // namespace freshen
