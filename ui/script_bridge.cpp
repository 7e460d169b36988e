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

void PageDialog::OnProgress(const ProgressReport& report) {
  const auto percent =
      progress_.Next(report.received, static_cast<int32_t>(report.total), report.transfer.expectedSizeKb);
  if (percent) CallScript(kProgressScriptFunction, {Percent(*percent)});
}

void PageDialog::OnCurrentFile(const TransferSnapshot& transfer) {
  CallScript(kFileScriptFunction, {transfer.localPath});
}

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
