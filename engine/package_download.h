#pragma once
// The package route: the update package is fetched into the holding area (a
// download cut short continues; a package that arrived whole in a failed run
// is reused), checked against the manifest's hash, and unpacked into the hold,
// every entry checked against the file list and index.

#include <vector>

#include "engine/file_update_pass.h"
#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/install_transaction.h"
#include "services/result.h"

namespace freshen {

// The install operations for the unpacked entries. Without a download prefix
// the person is told and nothing is fetched.
Result<std::vector<InstallOp>> DownloadPackage(RunEnvironment& env, const Installation& installation,
                                               const ManifestCheck& check, const FilePlan& plan);

}  // namespace freshen
