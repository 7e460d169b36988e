#include "app/updater_app.h"

namespace freshen {

bool UpdaterApp::InitInstance(const std::string& commandLine) {
  params_.Parse(commandLine);
  host_ = std::make_unique<HostDialog>(platform_, settings_);
  host_->DoModal();
  return false;
}

int UpdaterApp::ExitInstance() {
  const std::optional<RunResult> outcome = host_ ? host_->page().run().outcome() : std::nullopt;
  host_.reset();
  return outcome && !outcome->succeeded ? 1 : 0;
}

}  // namespace freshen
