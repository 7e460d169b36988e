// Entry point. freshen itself links no desktop library: with a display the
// window comes from a module loaded only then (app/window_loader.h); with
// --headless, --check or --json the update runs without one. --help and
// --version answer in both.

#include <optional>
#include <string>
#include <vector>

#include "app/client_options.h"
#include "app/headless.h"
#include "app/window_loader.h"

int main(int argc, char** argv) {
  const freshen::ClientOptions options = freshen::ParseClientOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const std::optional<int> status = freshen::AnswerFromOptions(options, FRESHEN_VERSION)) return *status;
  if (options.frontEnd == freshen::FrontEnd::kHeadless) return freshen::RunHeadless(options);
  return freshen::RunWindowModule(argc, argv, options.mode);
}
