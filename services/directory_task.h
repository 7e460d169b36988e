#pragma once

#include <set>
#include <string>

namespace freshen {

// Empties the folder `folder` (a plain name such as "cache", a folder of the
// installation at `baseDir` that the target program uses for disposable data),
// keeping its entries named in `keepNames`. A missing folder is fine. It goes
// through InstallRoot: links are removed as links, never followed, on either
// system, so nothing outside the folder is touched; a `folder` that is itself a
// link is left alone.
void DirectoryTask(const std::string& baseDir, const std::string& folder, const std::set<std::string>& keepNames);

}  // namespace freshen
