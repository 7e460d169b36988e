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
#include "ui/client_start.h"

namespace freshen {

class UpdaterApp {
 public:
  // `settings` must outlive the object; `start` is how this client was started.
  UpdaterApp(platform::Platform& platform, const UpdaterSettings& settings, ClientStart start = {})
      : platform_(platform),
        settings_(settings),
        start_(std::move(start)) {}
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // Reads the launch parameters from `commandLine` (the text after the
  // program name) and runs the host window until the client ends. Always
  // false: the run is over when it returns.
  bool InitInstance(const std::string& commandLine);
  // Lets the host window go once the run has ended. The process's exit code,
  // as README.md's table says: the run's (0, 1, 3, 4), 126 or 127 when the
  // program could not be started and the client was then closed, 2 when no
  // window could be made.
  int ExitInstance();

  const LaunchParams& params() const { return params_; }
  // The host window, from InitInstance until ExitInstance; null otherwise.
  HostDialog* mainWindow() const { return host_.get(); }

 private:
  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  ClientStart start_;
  LaunchParams params_;
  std::unique_ptr<HostDialog> host_;  // kept after its run: the run's outcome is read from it
};

}  // namespace freshen
