// Everything the client tells the page goes through CallScript: progress, the
// current file, the finished and failed states, and the signal.

#include <cstdio>

#include "platform/platform.h"
#include "services/log_line.h"
#include "ui/page_dialog.h"
#include "ui/page_protocol.h"

namespace freshen {
namespace {

std::string Percent(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, kProgressFormat, static_cast<int>(value));
  return text;
}

}  // namespace

void PageDialog::CallScript(const std::string& function, const std::vector<std::string>& args) {
  if (!window_ || !window_->browser()) return;
  window_->browser()->CallFunction(function, args);
}

void PageDialog::OnProgressMessage(const ProgressEvent& event) {
  const bool ended = event.state == StepState::kDone || event.state == StepState::kFailed;
  if (event.state == StepState::kRunning) {
    // The page's rule works on the low 32 bits of the counts.
    const auto percent =
        progress_.Next(static_cast<uint32_t>(event.stepDone),
                       static_cast<int32_t>(static_cast<uint32_t>(event.stepTotal)), event.expectedSizeKb);
    if (percent) CallScript(kProgressScriptFunction, {Percent(*percent)});
  } else if (ended && (event.step == Step::kPackage || event.step == Step::kUnpack)) {
    OnCurrentFile(event.name);
  }
}

void PageDialog::OnCurrentFile(const std::string& name) { CallScript(kFileScriptFunction, {name}); }

void PageDialog::OnSignal() { CallScript(kSignalScriptFunction, {}); }

void PageDialog::PostSignal() {
  if (poster_) poster_->Post([this] { OnSignal(); });
}

void PageDialog::OnTimer(int id) {
  if (!pageActive_) return;
  switch (id) {
    case kFinishPollTimer:
      if (host_.IsUpdateFinished()) {
        // Repeated every tick, so a page that loads late still learns it.
        if (updateFailed_) CallScript(kFailedScriptFunction, {failureReason_});
        CallScript(kProgressScriptFunction, {Percent(100)});
        CallScript(kFinishedScriptFunction, {});
      }
      break;
    case kHoverTimer: {
      const int under = window_->ControlUnderCursor();
      FollowFocus(platform::kHoverControlA, under);
      FollowFocus(platform::kHoverControlB, under);
      break;
    }
    case kFinishTimer:
      LogInfo("finish timer fired");
      Finish(nullptr);
      break;
    default: break;
  }
}

}  // namespace freshen
