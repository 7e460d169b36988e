#include "app/updater_app.h"

namespace freshen {

bool UpdaterApp::InitInstance(const std::string& commandLine) {
  params_.Parse(commandLine);
  HostDialog dialog(platform_, settings_);
  mainWindow_ = &dialog;
  dialog.DoModal();
  updateFailed_ = dialog.page().updateFailed();
  mainWindow_ = nullptr;
  return false;
}

int UpdaterApp::ExitInstance() { return updateFailed_ ? 1 : 0; }

}  // namespace freshen
