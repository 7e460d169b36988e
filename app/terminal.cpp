#include "app/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/console_progress.h"

namespace freshen {

// SIGINT and SIGTERM are taken by this thread alone; the worker's last act is a
// queued wake-up signal, so the wait ends the moment the work is done.
void RunUntilDone(UpdateContext& context, const std::function<void()>& work) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const int finishedSignal = SIGRTMIN;
  sigset_t awaited = stopSignals;
  sigaddset(&awaited, finishedSignal);
  pthread_sigmask(SIG_BLOCK, &awaited, nullptr);

  const pthread_t waiter = pthread_self();
  std::thread worker([&] {
    work();
    pthread_kill(waiter, finishedSignal);
  });
  for (;;) {
    const int received = sigwaitinfo(&awaited, nullptr);
    if (received == finishedSignal) break;
    if (received > 0) {
      std::fputs("\nfreshen: stopping...\n", stderr);
      context.RequestStop();
    }
  }
  worker.join();
  // The wake-up signal stays blocked: a stray one must not end the process later.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

int TerminalColumns(int fd) {
  if (::isatty(fd) != 1) return 0;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

}  // namespace freshen
