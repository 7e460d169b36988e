#include "engine/update_decision.h"

#include "engine/file_forms.h"

namespace freshen {

UpdateDecision DecideUpdate(const ManifestFlags& flags, bool listInstalled, size_t missingFiles, bool verify) {
  UpdateDecision decision;
  // A missing file cannot be told from a damaged installation: the whole package repairs both.
  decision.fullUpdate = flags.fullUpdate || missingFiles > 0;
  decision.updateNeeded = !listInstalled || decision.fullUpdate || flags.fileListChanged || verify;
  decision.emptyCacheFolder = flags.directoryTaskRequested;
  return decision;
}

Route ChooseRoute(const UpdateDecision& decision, bool incrementalPossible, const RouteCosts& costs) {
  if (!incrementalPossible || decision.fullUpdate) return Route::kPackage;
  // The cheaper route, where both are known; the files' cost holds their requests already.
  if (costs.packageBytes && costs.perFileBytes && *costs.packageBytes + kRequestOverheadBytes < *costs.perFileBytes) {
    return Route::kPackage;
  }
  return Route::kPerFile;
}

}  // namespace freshen
