// Entry point. freshen itself links no desktop library: with a display the
// window comes from a module loaded only then (app/window_loader.h); with
// --headless, --check or --json the update runs without one. --help and
// --version answer in both.

#include <cstdio>
#include <string>
#include <vector>

#include "app/client_options.h"
#include "app/headless.h"
#include "app/window_loader.h"
#include "ui/run_end.h"

int main(int argc, char** argv) {
  const freshen::ClientOptions options = freshen::ParseClientOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.error.empty()) {
    std::fprintf(stderr, "freshen: %s\nfreshen: 'freshen --help' lists the options\n", options.error.c_str());
    return freshen::kExitUsage;
  }
  if (options.help) {
    std::fputs(freshen::kUsageText, stdout);
    return freshen::kExitCurrent;
  }
  if (options.version) {
    std::puts("freshen " FRESHEN_VERSION);
    return freshen::kExitCurrent;
  }
  if (options.frontEnd == freshen::FrontEnd::kHeadless) return freshen::RunHeadless(options);
  return freshen::RunWindowModule(argc, argv, options.mode);
}
