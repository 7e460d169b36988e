#include "engine/update_decision.h"

namespace freshen {

UpdateDecision DecideUpdate(const ManifestFlags& flags, bool listInstalled, size_t missingFiles, bool verify) {
  UpdateDecision decision;
  // A missing file cannot be told from a damaged installation: the whole package repairs both.
  decision.fullUpdate = flags.fullUpdate || missingFiles > 0;
  decision.updateNeeded = !listInstalled || decision.fullUpdate || flags.fileListChanged || verify;
  decision.emptyCacheFolder = flags.directoryTaskRequested;
  return decision;
}

Route ChooseRoute(const UpdateDecision& decision, bool incrementalPossible) {
  return incrementalPossible && !decision.fullUpdate ? Route::kPerFile : Route::kPackage;
}

}  // namespace freshen
