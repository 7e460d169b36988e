#pragma once
// Shows an update run on stderr: a one-line bar with percentage and current file
// when stderr is a terminal, plain lines otherwise.

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/update_sink.h"

namespace freshen {

class ConsoleProgress : public UpdateSink, public Notifier {
 public:
  explicit ConsoleProgress(std::FILE* out, bool terminal);

  void OnUpdateProgress(const ProgressReport& report) override;
  void OnPackageStep(const TransferSnapshot& transfer) override;
  void OnUpdateDone(const RunResult& result) override;
  // Headless mode has nobody to wait for: the notice is printed and the run goes on.
  void ShowNotice(const std::string& text) override;

  // Percent of the transfer done, or -1 when neither the transfer nor the
  // manifest gave a size.
  static int PercentOf(const ProgressReport& report);

 private:
  void EndBar();

  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  std::string currentFile_;
  int shownPercent_ = -1;
  bool barOpen_ = false;
  int packageSteps_ = 0;
};

}  // namespace freshen
