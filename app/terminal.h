#pragma once
// What headless mode needs of its terminal where Linux and Windows differ: how a
// stop request (Ctrl-C and SIGTERM on Linux; Ctrl-C, Ctrl-Break and closing the
// console on Windows) reaches the run, and the terminal's width
// (TerminalColumns, declared in console_progress.h).

#include <functional>

#include "engine/update_context.h"

namespace freshen {

// Runs `work` on a worker thread and returns when it is done; a stop request
// from the terminal meanwhile calls context.RequestStop(), so the run stops at
// the next transfer or file boundary instead of being killed mid-write.
void RunUntilDone(UpdateContext& context, const std::function<void()>& work);

}  // namespace freshen
