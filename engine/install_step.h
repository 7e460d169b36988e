#pragma once
// The last stage of an update: everything it installs goes into the
// installation as one transaction (services/install_transaction.h): the files
// that arrived, links and modes, the removal of what the release dropped, and
// the client's own bookkeeping (installed list, index and manifest), so the
// tree holds exactly the old release or exactly the new one, also across a kill.

#include <vector>

#include "engine/file_update_pass.h"
#include "engine/installation.h"
#include "engine/run_environment.h"
#include "services/install_transaction.h"

namespace freshen {

// `arrived`: what the route brought into the hold, and for files one by one the
// plan's changes that need no fetch. `plan` null: nothing but the manifest
// changes (the installation was current).
InstallOutcome InstallUpdate(RunEnvironment& env, const Installation& installation, const FilePlan* plan,
                             std::vector<InstallOp> arrived);

}  // namespace freshen
