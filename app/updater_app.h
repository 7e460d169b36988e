#pragma once
// The application object: loads the settings, reads the launch parameters,
// goes through the platform's start-up steps and runs the host window until
// the client ends. Main thread only.

#include <cstdint>
#include <string>

#include "app/host_dialog.h"
#include "app/launch_params.h"
#include "platform/platform.h"
#include "services/settings.h"

namespace freshen {

class UpdaterApp {
 public:
  explicit UpdaterApp(platform::Platform& platform) : platform_(platform) {}
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // The whole start-up and the run of the host window; `commandLine` is the
  // text after the program name. Always false: the run is over when it returns.
  bool InitInstance(const std::string& commandLine);
  // Shuts the platform's graphics down. The process's exit code: 1 when the
  // update run ended without success, else 0.
  int ExitInstance();

  const LaunchParams& params() const { return params_; }
  const UpdaterSettings& settings() const { return settings_; }
  // The running host window (null outside InitInstance's run).
  HostDialog* mainWindow() const { return mainWindow_; }

 private:
  platform::Platform& platform_;
  LaunchParams params_;
  UpdaterSettings settings_;
  uintptr_t graphicsToken_ = 0;
  HostDialog* mainWindow_ = nullptr;
  bool updateFailed_ = false;
};

}  // namespace freshen
