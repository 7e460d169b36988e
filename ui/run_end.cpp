/*
 * Maps run and check ends to the exit statuses and script words that the window and headless mode
 * share, and builds the reason, for a person, that a program start is refused.
 */
#include "ui/run_end.h"

namespace freshen {

int ExitStatusFor(RunEnd end) {
  switch (end) {
    case RunEnd::kCurrent: return kExitCurrent;
    case RunEnd::kFailed: return kExitFailed;
    case RunEnd::kLocked: return kExitLocked;
    case RunEnd::kUnfinished: return kExitUnfinished;
  }
  // Only a value outside the enumerators reaches this line, and it counts as a failure, as in the
  // matching fallbacks below.
  return kExitFailed;
}

int ExitStatusFor(CheckEnd end) {
  switch (end) {
    case CheckEnd::kCurrent: return kExitCurrent;
    case CheckEnd::kUpdateAvailable: return kExitUpdateAvailable;
    case CheckEnd::kInterrupted: return kExitInterrupted;
    case CheckEnd::kLocked: return kExitLocked;
    case CheckEnd::kFailed: return kExitFailed;
  }
  return kExitFailed;
}

const char* EndWord(CheckEnd end) {
  switch (end) {
    case CheckEnd::kCurrent: return "current";
    case CheckEnd::kUpdateAvailable: return "update-available";
    case CheckEnd::kInterrupted: return "interrupted";
    case CheckEnd::kLocked: return "locked";
    case CheckEnd::kFailed: return "failed";
  }
  return "failed";
}

const char* EndWord(RunEnd end) {
  switch (end) {
    case RunEnd::kCurrent: return "current";
    case RunEnd::kFailed: return "failed";
    case RunEnd::kLocked: return "locked";
    case RunEnd::kUnfinished: return "unfinished";
  }
  return "failed";
}

std::optional<std::string> NotStartedReason(const RunResult& result) {
  // A whole installation gives nothing, even when the run failed, so the program may still start.
  if (result.InstallationWhole()) return std::nullopt;
  // A run locked out has not looked at the tree: another run may be replacing
  // the very files the program would load.
  if (result.end == RunEnd::kLocked) return "the program was not started: " + result.reason;
  const std::string text = "the program was not started: the installation is not whole";
  // A reason, when there is one, goes in parentheses after the fixed text.
  return result.reason.empty() ? text : text + " (" + result.reason + ")";
}

}  // namespace freshen
