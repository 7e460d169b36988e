#include "ui/page_dialog.h"

#include "services/log_line.h"
#include "services/paths.h"
#include "ui/page_location.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen {

PageDialog::PageDialog(platform::Platform& platform, const UpdaterSettings& settings, ClientStart start)
    : platform_(platform),
      settings_(settings),
      load_(PageUrlFor(settings.pageUrl, ModuleDirectory()), BundledPageUrl(ModuleDirectory()), script_),
      run_(platform, settings, script_, start.mode),
      handOver_(platform, *this, run_, script_, settings, std::move(start)),
      navigation_(platform, *this, run_, handOver_),
      packets_(platform, *this, handOver_) {}

PageDialog::~PageDialog() = default;

bool PageDialog::Create(platform::Window& parent) {
  const PageRect& rect = settings_.pageRect;
  // The page window's background is the key colour, see-through where a
  // compositor runs, and the browser fills it from its origin: the platform
  // makes it so when it creates the window.
  window_ = platform_.CreatePageWindow(parent, *this, *this, {rect.left, rect.top, rect.Width(), rect.Height()});
  if (!window_) {
    LogError("the page window cannot be created");
    platform_.MessageBox(nullptr, {kCreateFailedText, platform::BoxButtons::kOk, platform::BoxIcon::kError});
    return false;
  }
  script_.Attach(window_->browser());
  window_->SetTimer(kHoverTimer, kHoverPeriodMs);
  window_->SetTimer(kFinishPollTimer, kFinishPollPeriodMs);
  load_.Start(*window_->browser());
  // The original control's Visible property belongs to a browser frame window
  // that an embedded view does not have; setting it false there leaves the page
  // on screen, while hiding this view would leave the window empty.
  window_->browser()->SetVisible(true);
  run_.Start(*window_);
  packets_.Listen(window_->poster());
  return true;
}

void PageDialog::Close() {
  run_.Stop();
  active_ = false;
  if (window_) window_->KillTimer(kFinishPollTimer);
  platform_.PostQuit(0);
}

int PageDialog::ExitStatus() {
  run_.Join();
  if (const std::optional<int> failed = handOver_.startFailure()) return *failed;
  const std::optional<RunResult> result = run_.result();
  return result ? ExitStatusFor(result->end) : kExitUsage;
}

void PageDialog::PostSignal() {
  if (window_) window_->poster()->Post([this] { script_.Signal(); });
}

void PageDialog::OnTimer(int id) {
  if (!active_) return;
  switch (id) {
    case kFinishPollTimer:
      if (run_.outcome()) script_.ShowEnded(*run_.outcome());
      break;
    case kHoverTimer: {
      const int under = window_->ControlUnderCursor();
      FollowFocus(platform::kHoverControlA, under);
      FollowFocus(platform::kHoverControlB, under);
      break;
    }
    case kFinishTimer:
      LogInfo("finish timer fired");
      handOver_.Finish(nullptr);
      break;
    default: break;
  }
}

void PageDialog::OnBeforeNavigate(const std::string& url, bool& cancel) { navigation_.OnBeforeNavigate(url, cancel); }

void PageDialog::OnNewWindow(const std::string& url, bool& cancel) { navigation_.OnNewWindow(url, cancel); }

void PageDialog::OnLoaded(const std::string& url) { load_.OnLoaded(url); }

bool PageDialog::OnLoadFailed(const std::string& url, const std::string& reason) {
  return load_.OnLoadFailed(url, reason);
}

void PageDialog::OnTitleChanged(const std::string& title) {
  if (window_) window_->SetTitle(title.empty() ? kWindowTitle : title);
}

void PageDialog::FollowFocus(int control, int under) {
  if (!window_->HasControl(control)) return;
  const int holder = window_->FocusedControl();
  if (control == under) {
    if (holder != control) window_->FocusControl(control);
  } else if (holder == control) {
    window_->FocusControl(0);
  }
}

}  // namespace freshen
