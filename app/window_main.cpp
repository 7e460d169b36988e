// The entry of freshen-window.so: the windowed client, as freshen used to run
// it in its own main. Only this function leaves the module (window.map).

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "app/startup.h"
#include "app/updater_app.h"
#include "app/window_module.h"
#include "platform/gtk/gtk_platform.h"
#include "ui/client_start.h"
#include "ui/run_end.h"

namespace {

int RunWindow(int argc, char** argv) {
  // Taken before GTK removes its own options: a verify request repeats them all.
  const std::string commandLine = freshen::JoinCommandLine(argc, argv);
  freshen::ClientStart start = freshen::ClientStartFrom(std::vector<std::string>(argv + 1, argv + argc));
  if (!freshen::platform::GtkPlatform::InitDisplay(&argc, &argv)) {
    std::fprintf(stderr,
                 "freshen: no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set, or not reachable)\n"
                 "freshen: run 'freshen --headless%s' to update without a window\n",
                 start.mode == freshen::RunMode::kVerify ? " --verify" : "");
    return freshen::kExitUsage;
  }
  const freshen::Startup startup(freshen::ProblemEcho::kLogOnly);
  freshen::platform::GtkPlatform platform;
  freshen::UpdaterApp app(platform, startup.settings(), std::move(start));
  app.InitInstance(commandLine);
  return app.ExitInstance();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int freshen_window_main(unsigned interfaceVersion, int argc,
                                                                          char** argv) {
  if (interfaceVersion != freshen::kWindowInterfaceVersion) return freshen::kWindowWrongInterface;
  // Nothing may unwind into the caller, which knows only C.
  try {
    return RunWindow(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "freshen: the window failed: %s\n", error.what());
  } catch (...) {
    std::fputs("freshen: the window failed\n", stderr);
  }
  return freshen::kExitUsage;
}
