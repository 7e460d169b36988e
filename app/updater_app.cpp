/*
 * Runs the host dialog modally, then reads the exit status from its page before destroying it.
 */
#include "app/updater_app.h"

#include "ui/run_end.h"

namespace freshen {

bool UpdaterApp::InitInstance(const std::string& commandLine) {
  params_.Parse(commandLine);
  host_ = std::make_unique<HostDialog>(platform_, settings_, start_);
  host_->DoModal();
  return false;
}

int UpdaterApp::ExitInstance() {
  // Without a host, InitInstance never ran.
  if (!host_) return kExitUsage;
  const int status = host_->page().ExitStatus();
  host_.reset();
  return status;
}

}  // namespace freshen
