#pragma once
// Starting another program: argv given word by word (no shell), a working
// directory, the client's own environment, and nothing else of the client: no
// descriptor but 0, 1 and 2, the default signal mask and dispositions.

#include <string>
#include <vector>

#include "services/result.h"
#include "services/status.h"

namespace freshen::platform {

// Starts `program` beside the client (posix_spawn) and does not wait for it.
// (glibc's posix_spawn leaves its two reserved signals, 32 and 33, ignored in the
// child and does not let them be reset.)
// argv[0] is `program`; `args` follow unchanged. Gives the child's process id,
// or the cause when the program cannot be started (missing, not executable, bad
// directory).
Result<int> SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory);

// Why a program could not replace the client: the exit code a shell gives for
// it (127: not found; 126: found but it cannot run, or the working folder cannot
// be entered) and the cause.
struct ExecFailure {
  int exitCode;
  std::string cause;
};

// Replaces the calling process with `program` (execve): argv[0] is `program`
// and `args` follow; it runs in `workingDirectory` (unless empty) with the
// client's environment, an empty signal mask, default signal dispositions and
// only descriptors 0, 1 and 2, so that its exit status, its signals and the
// terminal are the client's; buffered stdio output is written first. A relative
// `program` is taken from the current
// folder, not from `workingDirectory`. Does not return when the program
// starts. When it cannot, returns why, with the process as it was (working
// folder, signal mask and dispositions back) except that descriptors above 2
// are now close-on-exec; the caller then exits with `exitCode`. Call it with no
// other thread left that matters: they end with the exec.
[[nodiscard]] ExecFailure ExecProgram(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& workingDirectory);

}  // namespace freshen::platform
