#pragma once
// Starting another program: posix_spawn, argv given word by word (no shell),
// a working directory, the client's own environment; nothing is waited for.

#include <string>
#include <vector>

#include "services/status.h"

namespace freshen::platform {

// argv[0] is `program`; `args` follow unchanged. Fails with the cause when the
// program cannot be started (missing, not executable, bad directory). On
// success `pid`, when given, holds the child's process id.
Status SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory, int* pid = nullptr);

}  // namespace freshen::platform
