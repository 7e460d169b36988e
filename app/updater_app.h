#pragma once
// The application object of the window front end: reads the launch
// parameters and runs the host window until the client ends. The settings come from the shared start-up
// (app/startup.h). Main thread only.

#include <string>

#include "app/host_dialog.h"
#include "app/launch_params.h"
#include "platform/platform.h"
#include "services/settings.h"

namespace freshen {

class UpdaterApp {
 public:
  // `settings` must outlive the object.
  UpdaterApp(platform::Platform& platform, const UpdaterSettings& settings)
      : platform_(platform),
        settings_(settings) {}
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // The whole start-up and the run of the host window; `commandLine` is the
  // text after the program name. Always false: the run is over when it returns.
  bool InitInstance(const std::string& commandLine);
  // The process's exit code: 1 when the update run ended without success, else 0.
  int ExitInstance();

  const LaunchParams& params() const { return params_; }
  // The running host window (null outside InitInstance's run).
  HostDialog* mainWindow() const { return mainWindow_; }

 private:
  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  LaunchParams params_;
  HostDialog* mainWindow_ = nullptr;
  bool updateFailed_ = false;
};

}  // namespace freshen
