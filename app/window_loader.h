#pragma once
// Finds and runs the window module (app/window_module.h). It is looked for
// beside freshen's own file first (a program that ships freshen in its folder),
// then where a package installs it (FRESHEN_WINDOW_MODULE_DIR, by default
// ../lib/freshen/ from freshen's folder); never through LD_LIBRARY_PATH or the
// current folder, which would let whoever sets those run code as freshen.

#include <string>
#include <vector>

#include "engine/update_context.h"

namespace freshen {

// The places the module may be, in the order they are tried, for a freshen
// in `programDirectory` (ending with "/").
std::vector<std::string> WindowModulePaths(const std::string& programDirectory);

// Loads the module and hands it the whole process (main's argc and argv).
// Returns its exit status; when no module can be loaded, says why on stderr,
// with the loader's reason and the --headless way (`mode` goes into the hint),
// and returns kExitUsage.
int RunWindowModule(int argc, char** argv, RunMode mode);

}  // namespace freshen
