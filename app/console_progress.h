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

  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult& result) override;
  // Headless mode has nobody to wait for: the notice is printed and the run goes on.
  void ShowNotice(const std::string& text) override;

  // Percent of the step done, or -1 when neither the transfer nor the
  // manifest gave a size.
  static int PercentOf(const ProgressEvent& event);

 private:
  void EndBar();
  void ShowBytes(const ProgressEvent& event);

  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  std::string currentFile_;
  int shownPercent_ = -1;
  bool barOpen_ = false;
};

}  // namespace freshen
