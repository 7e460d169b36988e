// Entry point: with a display, the windowed client (with --verify, a verify
// run); with --headless (or --help, --version) before any "--", the update
// without a window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/headless.h"
#ifndef FRESHEN_NO_GUI
#include "app/launch_params.h"
#include "app/startup.h"
#include "app/updater_app.h"
#include "platform/gtk/gtk_platform.h"
#include "ui/client_start.h"
#include "ui/run_end.h"
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--headless") == 0 || std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "--version") == 0) {
      return freshen::RunHeadless(argc, argv);
    }
  }
#ifdef FRESHEN_NO_GUI
  std::fputs("freshen: built without the window (FRESHEN_GUI=OFF); run with --headless\n", stderr);
  return 2;
#else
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
#endif
}
