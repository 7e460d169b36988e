#pragma once
// Puts the files of one update into an installation together. Worker thread.

#include <string>
#include <vector>

#include "services/status.h"

namespace freshen {

struct Placement {
  std::string source;  // a file (or symbolic link) on the installation's file system
  std::string name;    // target, relative to the installation, "/"-separated, already checked safe
};

// Two phases, so that a failure never leaves old and new files mixed: first every
// source is linked (or, across file systems, copied) beside its target under a
// temporary name, creating missing folders; only when all are there does each
// replace its target by a rename. A failure in the first phase removes what it
// made and leaves every installed file as it was. The sources stay where they are.
Status InstallTogether(const std::vector<Placement>& placements, const std::string& baseDir);

}  // namespace freshen

namespace freshen {

// Replaces `target` with a copy of `source` by a rename, so a reader sees the old
// or the new file, never a part.
Status ReplaceWithCopy(const std::string& source, const std::string& target);

// Whether `path` names a regular file this process can open for reading.
bool CanOpenForReading(const std::string& path);

}  // namespace freshen
