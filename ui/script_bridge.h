#pragma once
// Everything the client tells the page: each message is one call of a script
// function the page may define (ui/page_protocol.h). UI thread only.

#include <string>
#include <vector>

#include "engine/update_sink.h"
#include "platform/platform.h"
#include "ui/overall_progress.h"
#include "ui/progress_gate.h"

namespace freshen {

class ScriptBridge {
 public:
  // The page's browser. Until it is attached (or when the window could not be
  // made) every call is dropped.
  void Attach(platform::Browser* browser) { browser_ = browser; }

  // Calls the page's global `function` with `args` as string literals when the
  // page defines it; nothing otherwise, and nothing is reported either way.
  void Call(const std::string& function, const std::vector<std::string>& args);

  // A progress event of the run: a rising percentage while a step's bytes
  // move; the package's path when its download ends and again when its
  // unpacking ends, whether or not the step succeeded. Besides, for pages that
  // define them: the whole update's bytes, speed and time left (a few times a
  // second at most), and the release once the run starts to install it.
  void ShowProgress(const ProgressEvent& event, OverallProgress::Clock::time_point now = OverallProgress::Clock::now());
  // A page that has just loaded: the release and the whole update's last
  // figures again, which it may have missed while it loaded.
  void Replay();
  // The run failed (or was locked out, or left the installation unfinished):
  // told once, when its end arrives, with the reason and the end's word.
  void ShowFailure(const RunResult& outcome);
  // The program (or the verifying client) could not be started; the window stays.
  void ShowStartFailure(const std::string& reason);
  // The finished display, repeated every tick once the run has ended so that
  // a page that loads late learns it too: the failure (when it failed), 100,
  // then finished.
  void ShowEnded(const RunResult& outcome);
  void Signal();

 private:
  void ShowOverall(const OverallFigures& figures);

  platform::Browser* browser_ = nullptr;
  ProgressGate progress_;
  OverallProgress overall_;
  int64_t release_ = 0;  // told to the page; 0 until then
};

}  // namespace freshen
