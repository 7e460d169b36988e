#include <windows.h>

#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/console_progress.h"
#include "app/terminal.h"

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

void RunUntilDone(UpdateContext& context, const std::function<void()>& work) {
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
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
}

int TerminalColumns(int fd) {
  if (!::_isatty(fd)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::GetConsoleScreenBufferInfo(console, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

}  // namespace freshen
