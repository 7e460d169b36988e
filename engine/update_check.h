#pragma once
// What an update run would do, found out without doing it (`freshen --check`):
// the same stages as a run (manifest check, decision, file update pass, route)
// with the release's documents staged in a private folder that is removed
// afterwards. Nothing in the installation is written, not even its lock file;
// an install a killed run left is reported and left for the next run.

#include <cstdint>
#include <string>

#include "engine/update_decision.h"

namespace freshen {

enum class CheckEnd {
  kCurrent,          // the installation is the server's release: a run would fetch nothing
  kUpdateAvailable,  // a run would change the installation; UpdateOffer says how much it fetches
  kInterrupted,      // an install a stopped run left waits to be finished by the next run
  kLocked,           // another run is updating the installation now
  kFailed,           // the check itself failed (server, manifest, settings): nothing is known
};

// What a run would fetch, by the route it would take.
struct UpdateOffer {
  Route route = Route::kPerFile;
  uint64_t files = 0;       // files to fetch one by one, or the files in the package
  uint64_t bytes = 0;       // what those transfers move; see bytesKnown
  bool bytesKnown = false;  // false for a release without an index (and a package of unknown size)
};

struct CheckResult {
  CheckEnd end = CheckEnd::kFailed;
  std::string reason;  // for a person; empty when current
  UpdateOffer offer;   // kUpdateAvailable only
};

}  // namespace freshen
