#pragma once
// Update packages: any archive libarchive reads (zip, tar.gz, tar.xz, tar.zst).

#include <string>

#include "services/status.h"

namespace freshen {

// Unpacks the archive at `archivePath` into `destination`, all or nothing. Entries
// are first written below `scratch` (a folder on the destination's file system,
// made afresh and removed again here); only when the whole archive has been read
// are they installed together (InstallTogether). Refused, with nothing written to
// `destination`: names that are absolute or hold ".." ("\" and "/" both separate),
// symbolic links that lead outside, hard links, devices and other special files,
// and any read error.
Status UnpackArchive(const std::string& archivePath, const std::string& destination, const std::string& scratch);

}  // namespace freshen
