#pragma once

#include <string>

namespace freshen {

// Empties `directory` (a folder inside the installation that the target program
// uses for disposable data), keeping the entry whose full path is `keepPath` and
// every entry named `keepName`; either may be empty. A missing folder is fine.
// Symbolic links are removed as links, never followed, so nothing outside the
// folder is touched; a `directory` that is itself a link is left alone.
void DirectoryTask(const std::string& directory, const std::string& keepPath, const std::string& keepName);

}  // namespace freshen
