#pragma once
// What every front end does before anything else, in one place: libcurl's
// process-wide state, the log, and the settings, loaded once per process.
// Main thread, before any other thread starts; the object outlives every
// thread that transfers.

#include <string>

#include "services/settings.h"
#include "services/transfer_library.h"

namespace freshen {

// Whether warnings and errors also go to stderr (headless mode) or only to the log.
enum class ProblemEcho { kLogOnly, kStderr };

class Startup {
 public:
  // Initialises libcurl, starts the log (echoing problems as `echo` says, from
  // the settings load on), then loads the settings from GetSettingsLocation()
  // and hands them to the settings component's start-up service. A missing or
  // malformed file never fails start-up: see settings().problems.
  explicit Startup(ProblemEcho echo);
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  const std::string& location() const { return location_; }
  const UpdaterSettings& settings() const { return settings_; }

 private:
  TransferLibraryScope transfers_;  // first in, last out
  std::string location_;
  UpdaterSettings settings_;
};

}  // namespace freshen
