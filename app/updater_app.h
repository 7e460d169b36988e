#pragma once
// The application object of the window front end: reads the launch
// parameters and runs the host window until the client ends. The settings
// come from the shared start-up (app/startup.h). Main thread only.

#include <memory>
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

  // Reads the launch parameters from `commandLine` (the text after the
  // program name) and runs the host window until the client ends. Always
  // false: the run is over when it returns.
  bool InitInstance(const std::string& commandLine);
  // Lets the host window go. The process's exit code: 1 when the update run
  // ended without success, else 0 (also when the client ended before the run).
  int ExitInstance();

  const LaunchParams& params() const { return params_; }
  // The host window, from InitInstance until ExitInstance; null otherwise.
  HostDialog* mainWindow() const { return host_.get(); }

 private:
  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  LaunchParams params_;
  std::unique_ptr<HostDialog> host_;  // kept after its run: the run's outcome is read from it
};

}  // namespace freshen
