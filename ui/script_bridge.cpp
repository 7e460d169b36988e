/*
 * Turns the run's progress, failures and end into calls of the page's script functions, with a
 * ProgressGate and an OverallProgress per bridge to thin the progress events out. Every call is
 * dropped until a browser is attached. The release and the last overall figures are kept so that
 * Replay can bring a freshly loaded page up to date.
 */
#include "ui/script_bridge.h"

#include <cstdio>

#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen {
namespace {

std::string Percent(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, kProgressFormat, static_cast<int>(value));
  return text;
}

bool Ended(StepState state) { return state == StepState::kDone || state == StepState::kFailed; }

}  // namespace

void ScriptBridge::Call(const std::string& function, const std::vector<std::string>& args) {
  if (browser_) browser_->CallFunction(function, args);
}

void ScriptBridge::ShowProgress(const ProgressEvent& event, OverallProgress::Clock::time_point now) {
  // Past the manifest, the run installs the release it announced.
  if (event.step != Step::kManifest && event.release > 0 && release_ != event.release) {
    release_ = event.release;
    Call(kReleaseScriptFunction, {std::to_string(release_)});
  }
  if (const auto figures = overall_.Next(event, now)) ShowOverall(*figures);
  if (event.state == StepState::kRunning) {
    if (const auto percent = progress_.Next(event)) Call(kProgressScriptFunction, {Percent(*percent)});
  } else if (Ended(event.state) && (event.step == Step::kPackage || event.step == Step::kUnpack)) {
    Call(kFileScriptFunction, {event.name});
  }
}

void ScriptBridge::ShowOverall(const OverallFigures& figures) {
  Call(kOverallScriptFunction,
       {std::to_string(figures.done), std::to_string(figures.total), std::to_string(figures.bytesPerSecond),
        figures.secondsLeft ? std::to_string(*figures.secondsLeft) : std::string()});
}

void ScriptBridge::Replay() {
  if (release_ > 0) Call(kReleaseScriptFunction, {std::to_string(release_)});
  if (overall_.last()) ShowOverall(*overall_.last());
}

void ScriptBridge::ShowFailure(const RunResult& outcome) {
  Call(kFailedScriptFunction, {outcome.reason, EndWord(outcome.end)});
}

void ScriptBridge::ShowStartFailure(const std::string& reason) { Call(kStartFailedScriptFunction, {reason}); }

void ScriptBridge::ShowEnded(const RunResult& outcome) {
  if (!outcome.succeeded) ShowFailure(outcome);
  // This goes out directly, not through progress_, so 100 reaches the page on every call, even
  // after the gate has already let 100 through.
  Call(kProgressScriptFunction, {Percent(100)});
  Call(kFinishedScriptFunction, {});
}

void ScriptBridge::Signal() { Call(kSignalScriptFunction, {}); }

}  // namespace freshen
