/*
 * Keeps one running event and refreshes its run-wide fields on every send, so the sink always sees
 * the run's totals alongside the step's.
 */
#include "engine/progress_reporter.h"

namespace freshen {

void ProgressReporter::Begin(ProgressEvent event) {
  current_ = std::move(event);
  current_.stepDone = 0;
  Send(StepState::kStarted);
}

void ProgressReporter::Advance(uint64_t done, uint64_t total) {
  current_.stepDone = done;
  if (total > 0) current_.stepTotal = total;
  Send(StepState::kRunning);
}

TransferProgress ProgressReporter::ForTransfer() {
  return [this](uint64_t received, uint64_t total) { Advance(received, total); };
}

void ProgressReporter::End(bool succeeded) {
  Send(succeeded ? StepState::kDone : StepState::kFailed);
  finishedBytes_ += current_.stepDone;
}

void ProgressReporter::Send(StepState state) {
  current_.state = state;
  // The run's count is ended steps plus the running one: with 300 bytes finished and 50 of this
  // step, runDone is 350.
  current_.runDone = finishedBytes_ + current_.stepDone;
  current_.runTotal = runTotal_;
  current_.expectedSizeKb = expectedSizeKb_;
  current_.release = release_;
  if (sink_) sink_->OnProgress(current_);
}

}  // namespace freshen
