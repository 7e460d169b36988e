#pragma once
// The update package: one zip of the whole release.

#include <string>
#include <vector>

#include "services/status.h"
#include "tools/release_scan.h"

namespace freshen {

// Writes a zip at `zipPath` holding each file under its name, with its
// modification time and executable bit (0755 or 0644) and no owner, and each
// link as a link with its target. A file that
// does not have the size it was listed with fails the package, so that the
// package holds what the file list says.
Status WritePackage(const std::vector<ReleaseFile>& files, const std::string& zipPath);

}  // namespace freshen
