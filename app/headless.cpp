#include "app/headless.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/console_progress.h"
#include "app/startup.h"
#include "app/target_program.h"
#include "engine/update_context.h"
#include "services/log_line.h"
#include "services/release_format.h"

namespace freshen {
namespace {

constexpr char kUsage[] =
    "usage: freshen --headless [--launch] [-- ARGUMENTS...]\n"
    "\n"
    "Brings the installation up to date from its update server without a window.\n"
    "  --headless   run without a window (progress on stderr)\n"
    "  --launch     start the program afterwards, with ARGUMENTS, from its installation\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "Settings: $FRESHEN_SETTINGS, else freshen.toml beside the program.\n"
    "Exit status: 0 up to date, 1 update failed (installation as before), 2 usage or settings error.\n";

struct Options {
  bool launch = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> programArguments;
  std::string error;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      options.programArguments.assign(argv + i + 1, argv + argc);
      break;
    }
    if (word == "--headless") continue;
    if (word == "--launch") {
      options.launch = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word.rfind("--", 0) == 0) {
      options.error = "unknown option " + word;
    }
    // Anything else is left to the launch parameters, which read the whole command line.
  }
  return options;
}

// Runs the update on a worker thread; SIGINT and SIGTERM ask it to stop at the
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

}  // namespace

int RunHeadless(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "freshen: %s\n%s", options.error.c_str(), kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("freshen 0.1.0");
    return 0;
  }

  const Startup startup(ProblemEcho::kStderr);
  const UpdaterSettings& settings = startup.settings();
  if (!settings.problems.empty()) {
    std::fprintf(stderr, "freshen: fix the settings in %s and run again\n", startup.location().c_str());
    return 2;
  }
  if (settings.serverUrl.empty()) {
    std::fprintf(stderr, "freshen: no server_url in the settings (%s)\n", startup.location().c_str());
    return 2;
  }

  ConsoleProgress progress(stderr, ::isatty(STDERR_FILENO) == 1);
  UpdateContext context(settings, &progress, &progress);
  const RunResult result = RunOnWorker(context);
  if (result.succeeded) {
    std::fprintf(stderr, "freshen: %s is up to date\n", context.baseDir().c_str());
  } else {
    std::fprintf(stderr, "freshen: update failed: %s\nfreshen: the installation in %s is as it was\n",
                 result.reason.c_str(), context.baseDir().c_str());
  }

  if (options.launch && !context.baseDir().empty()) {
    // As the window's hand-over does: the program starts whatever the update's outcome.
    const std::string program = context.baseDir() + kTargetProgramName;
    if (Status started = StartProgram(program, options.programArguments, context.baseDir()); !started) {
      LogError(started.cause());
    } else {
      LogInfo("started " + program);
    }
  }
  return result.succeeded ? 0 : 1;
}

}  // namespace freshen
