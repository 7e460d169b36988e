/*
 * Runs the main window that holds the update page. It sizes the window from the page rectangle,
 * handles close requests, Escape and dragging, and puts the page window back at the page rectangle
 * after each move. Create makes the host window, then the page window inside it, and then
 * OnInitDialog sets the title, removes the close command and sets the size. DoModal also shows the
 * window and runs the UI loop, which ends when OnCancel posts quit status 2.
 */
#include "app/host_dialog.h"

#include "services/log_line.h"

namespace freshen {

platform::Rect HostSize(const PageRect& page) {
  // Example: a 600 by 400 page at left 10 and top 30 gives 650 by 460.
  return {0, 0, page.Width() + page.top + 20, page.Height() + page.left + 50};
}

const char* CloseConfirmationText(const std::string& textCode) {
  for (const char* code : kFirstTextCodes) {
    if (textCode == code) return kFirstCloseText;
  }
  return kSecondCloseText;
}

HostDialog::HostDialog(platform::Platform& platform, const UpdaterSettings& settings, ClientStart start)
    : platform_(platform),
      settings_(settings),
      page_(platform, settings, std::move(start)) {}

HostDialog::~HostDialog() = default;

bool HostDialog::Create() {
  window_ = platform_.CreateHostWindow(*this, {0, 0, settings_.pageRect.Width(), settings_.pageRect.Height()});
  if (!window_) {
    LogError("the main window cannot be created");
    return false;
  }
  // Creation: the page window inside, shown; whether it was made is not checked.
  if (page_.Create(*window_)) page_.window()->Show(platform::ShowCommand::kShow);
  OnInitDialog();
  return true;
}

void HostDialog::OnInitDialog() {
  window_->SetTitle(kHostTitle);
  window_->RemoveCloseCommand();
  // Only the size: the position is the desktop's to choose, as for any new window.
  const platform::Rect size = HostSize(settings_.pageRect);
  window_->Resize(size.width, size.height);
}

void HostDialog::DoModal() {
  if (!Create()) return;
  window_->Show(platform::ShowCommand::kShow);
  platform_.RunLoop();
}

void HostDialog::OnCancel() { platform_.PostQuit(2); }

bool HostDialog::OnKeyDown(platform::Key key) { return key == platform::Key::kEscape; }

void HostDialog::OnCloseRequest() {
  const char* text = CloseConfirmationText(settings_.textCode);
  // A finished update closes without asking.
  if (IsUpdateFinished()) {
    OnCancel();
    return;
  }
  const platform::BoxAnswer answer = platform_.MessageBox(
      window_.get(), {text, platform::BoxButtons::kYesNo, platform::BoxIcon::kQuestion, /*defaultNo=*/true});
  if (answer == platform::BoxAnswer::kYes) OnCancel();
}

void HostDialog::OnButtonDown(platform::Point point) { window_->BeginMoveDrag(point); }

void HostDialog::OnMoved() {
  platform::Window* page = page_.window();
  if (!page) return;
  const PageRect& rect = settings_.pageRect;
  page->Move({rect.left, rect.top, rect.Width(), rect.Height()});
}

}  // namespace freshen
