#pragma once
// Records what the engine tells the outside world, for tests to read back.

#include <mutex>
#include <string>
#include <vector>

#include "engine/update_sink.h"

namespace freshen::testing {

class RecordingSink : public UpdateSink, public Notifier {
 public:
  void OnUpdateProgress(const ProgressReport& report) override {
    std::lock_guard lock(mutex_);
    progress.push_back(report);
  }
  void OnPackageStep(const TransferSnapshot& transfer) override {
    std::lock_guard lock(mutex_);
    packageSteps.push_back(transfer);
  }
  void OnUpdateDone(const RunResult& result) override {
    std::lock_guard lock(mutex_);
    done.push_back(result);
  }
  void ShowNotice(const std::string& text) override {
    std::lock_guard lock(mutex_);
    notices.push_back(text);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    progress.clear();
    packageSteps.clear();
    done.clear();
    notices.clear();
  }

  std::vector<ProgressReport> progress;
  std::vector<TransferSnapshot> packageSteps;
  std::vector<RunResult> done;
  std::vector<std::string> notices;

 private:
  std::mutex mutex_;
};

}  // namespace freshen::testing
