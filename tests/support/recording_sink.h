#pragma once
// Records what the engine tells the outside world, for tests to read back.

#include <mutex>
#include <string>
#include <vector>

#include "engine/update_sink.h"

namespace freshen::testing {

class RecordingSink : public UpdateSink, public Notifier {
 public:
  void OnProgress(const ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    events.push_back(event);
  }
  void OnUpdateDone(const RunResult& result) override {
    std::lock_guard lock(mutex_);
    done.push_back(result);
  }
  void ShowNotice(const std::string& text) override {
    std::lock_guard lock(mutex_);
    notices.push_back(text);
  }

  // The events of `step` in `state`, in order.
  std::vector<ProgressEvent> Events(Step step, StepState state) const {
    std::vector<ProgressEvent> found;
    for (const ProgressEvent& event : events) {
      if (event.step == step && event.state == state) found.push_back(event);
    }
    return found;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    events.clear();
    done.clear();
    notices.clear();
  }

  // Every event as it came.
  std::vector<ProgressEvent> events;
  std::vector<RunResult> done;
  std::vector<std::string> notices;

 private:
  std::mutex mutex_;
};

}  // namespace freshen::testing
