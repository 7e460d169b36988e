#pragma once
// Fetches the queued files of a per-file update one after another into the
// holding area, then installs them together. A file whose installed copy
// already has the listed hash is not fetched; one that a failed run left
// verified in the holding area is not fetched again. A failed file does not
// stop the others (so the retry has less to fetch), but nothing of a failed
// pass is installed.

#include <vector>

#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/status.h"

namespace freshen {

Status DownloadPendingFiles(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                            const std::vector<ListEntry>& pending);

// Removes from the holding area whatever `list` does not name, so it never
// grows past one release.
void PruneHoldFolder(const Installation& installation, const KeyValueMap& list);

}  // namespace freshen
