// Commands from the page: navigations to marked URLs, and new windows, which
// open in the desktop's browser unless marked to stay in the client.

#include "services/log_line.h"
#include "ui/page_dialog.h"
#include "ui/page_protocol.h"

namespace freshen {

void PageDialog::OnBeforeNavigate(const std::string& url, bool& cancel) {
  if (url.find(kHandOverMarker) != std::string::npos) {
    if (host_.IsUpdateFinished()) {
      handOverCommand_ = url;
      HandOver(handOverCommand_);
      cancel = true;
    } else {
      platform_.MessageBox(window_.get(), {kNotFinishedText, platform::BoxButtons::kOk});
    }
  } else if (url.find(kCloseMarker) != std::string::npos) {
    OnCancel();
  } else if (url.find(kMinimizeMarker) != std::string::npos) {
    window_->Show(platform::ShowCommand::kMinimize);
  }
}

void PageDialog::OnNewWindow(const std::string& url, bool& cancel) {
  if (url.find(kInPlaceMarker) != std::string::npos) {
    cancel = false;
    return;
  }
  cancel = true;
  // Other schemes (file:, custom handlers) could start local programs.
  if (Status opened = platform_.OpenUri(url); !opened) LogWarning("link not opened: " + opened.cause());
}

}  // namespace freshen
