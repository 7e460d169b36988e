#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app/worker_run.h"

namespace freshen {

// SIGINT and SIGTERM are taken by this thread alone and ask the run to stop at the
// next transfer or file boundary instead of killing it mid-write. The worker's
// last act is a queued wake-up signal, so the run ends the moment it is done.
RunResult RunOnWorker(UpdateContext& context) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const int finishedSignal = SIGRTMIN;
  sigset_t awaited = stopSignals;
  sigaddset(&awaited, finishedSignal);
  pthread_sigmask(SIG_BLOCK, &awaited, nullptr);

  RunResult result;
  const pthread_t waiter = pthread_self();
  std::thread worker([&] {
    result = context.Run();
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
  return result;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace freshen
