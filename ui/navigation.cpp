#include "ui/navigation.h"

#include "services/log_line.h"
#include "ui/page_protocol.h"

namespace freshen {

NavigationCommands::NavigationCommands(platform::Platform& platform, PageControl& page, const PageRun& run,
                                       HandOver& handOver)
    : platform_(platform),
      page_(page),
      run_(run),
      handOver_(handOver) {}

void NavigationCommands::OnBeforeNavigate(const std::string& url, bool& cancel) {
  if (url.find(kHandOverMarker) != std::string::npos) {
    if (run_.outcome()) {
      handOver_.Accept(url);
      cancel = true;
    } else {
      platform_.MessageBox(page_.window(), {kNotFinishedText, platform::BoxButtons::kOk});
    }
  } else if (url.find(kVerifyMarker) != std::string::npos) {
    // Only once the run has ended: a verify run started before would find the
    // installation locked by this one.
    if (run_.outcome()) {
      handOver_.StartVerifying();
      cancel = true;
    } else {
      platform_.MessageBox(page_.window(), {kNotFinishedText, platform::BoxButtons::kOk});
    }
  } else if (url.find(kCloseMarker) != std::string::npos) {
    page_.Close();
  } else if (url.find(kMinimizeMarker) != std::string::npos) {
    if (platform::Window* window = page_.window()) window->Show(platform::ShowCommand::kMinimize);
  }
}

void NavigationCommands::OnNewWindow(const std::string& url, bool& cancel) {
  if (url.find(kInPlaceMarker) != std::string::npos) {
    cancel = false;
    return;
  }
  cancel = true;
  // Other schemes (file:, custom handlers) could start local programs.
  if (Status opened = platform_.OpenUri(url); !opened) LogWarning("link not opened: " + opened.cause());
}

}  // namespace freshen
