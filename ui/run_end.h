#pragma once
// What the front ends make of how a run left the installation: the process's
// exit status (the table in README.md, kept stable for scripts) and whether the
// program may be started. Shared by the window and headless mode, so both say
// the same.

#include <optional>
#include <string>

#include "engine/update_check.h"
#include "engine/update_sink.h"

namespace freshen {

inline constexpr int kExitCurrent = 0;          // updated, or already current
inline constexpr int kExitFailed = 1;           // the update failed; the installation is whole, as it was
inline constexpr int kExitUsage = 2;            // usage or settings error; no display; the window could not be opened
inline constexpr int kExitLocked = 3;           // another run holds the installation; nothing changed
inline constexpr int kExitUnfinished = 4;       // not whole: an install neither finished nor undone; no program start
inline constexpr int kExitUpdateAvailable = 5;  // --check: a run would change the installation; nothing changed
inline constexpr int kExitInterrupted = 6;      // --check: an interrupted install waits for the next run; untouched
inline constexpr int kExitCannotRun = 126;      // the program is there but cannot be run
inline constexpr int kExitNotFound = 127;       // the program is not there

int ExitStatusFor(RunEnd end);
// A check's: kExitCurrent, kExitUpdateAvailable, kExitInterrupted, kExitLocked, kExitFailed.
int ExitStatusFor(CheckEnd end);

// The word a page's updateFailed receives as its second argument.
const char* EndWord(RunEnd end);
// A check's end as one word for scripts: "current", "update-available",
// "interrupted", "locked", "failed".
const char* EndWord(CheckEnd end);

// Why the program must not be started after `result`, for a person; nothing
// when the installation is whole and it may start.
std::optional<std::string> NotStartedReason(const RunResult& result);

}  // namespace freshen
