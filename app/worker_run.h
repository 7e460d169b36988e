#pragma once
// Headless mode's wait for its update run, which differs between the systems:
// how a stop request from the terminal (Ctrl-C, SIGTERM on Linux; Ctrl-C,
// Ctrl-Break, closing the console on Windows) reaches the run.

#include "engine/update_context.h"

namespace freshen {

// Runs the update on a worker thread and waits for it; a stop request from the
// terminal asks the run to stop at the next transfer or file boundary instead of
// killing it mid-write.
RunResult RunOnWorker(UpdateContext& context);

// Whether stderr is a terminal (the progress bar redraws its line there).
bool StderrIsTerminal();

}  // namespace freshen
