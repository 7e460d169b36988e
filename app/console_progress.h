#pragma once
// Shows an update run on stderr: a one-line bar with percentage and current
// transfer when stderr is a terminal, plain lines otherwise. A line saying
// what a step achieved comes only when that step succeeded.

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/update_sink.h"

namespace freshen {

class ConsoleProgress : public UpdateSink, public Notifier {
 public:
  ConsoleProgress(std::FILE* out, bool terminal);

  // Each transfer is announced when it starts ("fetching NAME", with "(i/n)"
  // for a file of a per-file update); the terminal's bar follows its bytes;
  // "package NAME fetched" and "package NAME unpacked" follow those steps
  // when they succeeded.
  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult& result) override;
  // Headless mode has nobody to wait for: the notice is printed and the run goes on.
  void ShowNotice(const std::string& text) override;

 private:
  void ShowBar(int percent);
  void EndBar();

  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  std::string label_;  // the transfer in progress
  int shownPercent_ = -1;
  bool barOpen_ = false;
};

}  // namespace freshen
