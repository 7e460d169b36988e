#pragma once
// The package route: the update package is fetched into the holding area,
// checked against the manifest's hash, unpacked into the installation as a
// whole, and deleted again, also when a step failed.

#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/status.h"

namespace freshen {

// Without a download prefix the person is told and nothing is fetched.
Status DownloadPackage(RunEnvironment& env, const Installation& installation, const ManifestCheck& check);

}  // namespace freshen
