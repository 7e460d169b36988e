#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/worker_run.h"

namespace freshen {
namespace {

// The console's control handler runs on a thread of its own; it only sets a flag
// that the waiting thread passes on.
std::atomic<bool> stopAsked{false};

BOOL WINAPI OnConsoleControl(DWORD) {
  stopAsked = true;
  return TRUE;  // handled: the process is not ended mid-write
}

}  // namespace

RunResult RunOnWorker(UpdateContext& context) {
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  RunResult result;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    result = context.Run();
    finished = true;
  });
  bool told = false;
  while (!finished) {
    if (stopAsked && !told) {
      std::fputs("\nfreshen: stopping...\n", stderr);
      context.RequestStop();
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  return result;
}

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace freshen
