#pragma once
// Starting the target program: directly, without a shell, from its installation.

#include <string>
#include <vector>

#include "services/status.h"

namespace freshen {

// Starts `program` with `arguments` (argv[1..]), working directory `directory`.
// Does not wait for it. On success `pid` holds the child's process id.
Status StartProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                    int* pid = nullptr);

}  // namespace freshen
