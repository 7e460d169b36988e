/*
 * Starts the target program through the platform's process spawning and passes its status and pid
 * straight back.
 */
#include "app/target_program.h"

#include "platform/process.h"

namespace freshen {

Status StartProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                    int* pid) {
  return platform::SpawnProcess(program, arguments, directory, pid);
}

}  // namespace freshen
