#include "app/headless.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console_progress.h"
#include "app/startup.h"
#include "app/worker_run.h"
#include "platform/process.h"
#include "services/log_line.h"
#include "ui/run_end.h"

namespace freshen {
namespace {

constexpr char kUsage[] =
    "usage: freshen --headless [--verify] [--launch] [-- ARGUMENTS...]\n"
    "\n"
    "Brings the installation up to date from its update server without a window.\n"
    "  --headless   run without a window (progress on stderr)\n"
    "  --verify     rehash every installed file and repair what differs\n"
    "  --launch     then replace freshen with the program, started with ARGUMENTS in the\n"
    "               installation folder (also after a failed update that left the\n"
    "               installation whole); the program's exit status is freshen's\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "Settings: $FRESHEN_SETTINGS, else freshen.toml beside the program.\n"
    "Exit status: 0 updated or current; 1 update failed, installation whole as it was;\n"
    "2 usage or settings error; 3 another run is updating the installation; 4 the\n"
    "installation is not whole (the program is not started); 126/127 the program\n"
    "cannot be run / was not found. With --launch the program's own status otherwise.\n";

// What the run's end means, for the person at the terminal: each line says the
// state the installation is left in.
void TellEnd(const RunResult& result, const std::string& baseDir, RunMode mode) {
  if (!result.finishedFirst.empty()) {
    std::fprintf(stderr, "freshen: first, an install a stopped run had left: %s\n", result.finishedFirst.c_str());
  }
  switch (result.end) {
    case RunEnd::kCurrent:
      std::fprintf(stderr, "freshen: %s is up to date%s\n", baseDir.c_str(),
                   mode == RunMode::kVerify ? "; every installed file was checked" : "");
      break;
    case RunEnd::kFailed:
      std::fprintf(stderr, "freshen: update failed: %s\nfreshen: the installation in %s is %s\n", result.reason.c_str(),
                   baseDir.c_str(), result.finishedFirst.empty() ? "as it was" : "whole, and nothing else changed");
      break;
    case RunEnd::kLocked:
      std::fprintf(stderr, "freshen: %s\nfreshen: this run changed nothing\n", result.reason.c_str());
      break;
    case RunEnd::kUnfinished:
      std::fprintf(stderr,
                   "freshen: %s\nfreshen: the installation in %s is not whole: an install could be neither "
                   "finished nor undone\n",
                   result.reason.c_str(), baseDir.c_str());
      break;
  }
}

}  // namespace

HeadlessOptions ParseHeadlessOptions(const std::vector<std::string>& arguments) {
  HeadlessOptions options;
  for (auto word = arguments.begin(); word != arguments.end(); ++word) {
    if (*word == "--") {
      options.programArguments.assign(word + 1, arguments.end());
      break;
    }
    if (*word == "--headless") continue;
    if (*word == "--launch") {
      options.launch = true;
    } else if (*word == "--verify") {
      options.mode = RunMode::kVerify;
    } else if (*word == "--help" || *word == "-h") {
      options.help = true;
    } else if (*word == "--version") {
      options.version = true;
    } else if (word->starts_with("--")) {
      options.error = "unknown option " + *word;
    }
    // Anything else is left to the launch parameters, which read the whole command line.
  }
  return options;
}

int RunHeadless(int argc, char** argv) {
  const HeadlessOptions options = ParseHeadlessOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.error.empty()) {
    std::fprintf(stderr, "freshen: %s\n%s", options.error.c_str(), kUsage);
    return kExitUsage;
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
    return kExitUsage;
  }
  if (settings.serverUrl.empty()) {
    std::fprintf(stderr, "freshen: no server_url in the settings (%s)\n", startup.location().c_str());
    return kExitUsage;
  }

  // The run's errors are told once, by its summary below; the log keeps them all.
  LogLine::Instance().EchoToStderr(StderrEcho::kWarnings);
  ConsoleProgress progress(stderr, StderrIsTerminal());
  UpdateContext context(settings, &progress, &progress, {}, options.mode);
  const RunResult result = RunOnWorker(context);
  const std::string& baseDir = context.baseDir();
  TellEnd(result, baseDir, options.mode);
  if (!options.launch) return ExitStatusFor(result.end);

  if (const std::optional<std::string> refused = NotStartedReason(result)) {
    std::fprintf(stderr, "freshen: %s\n", refused->c_str());
    return ExitStatusFor(result.end);
  }
  // The worker has ended and the run has let go of the installation's lock:
  // nothing of freshen is left that the exec would cut short.
  const std::string program = baseDir + settings.program;
  LogInfo("replacing freshen with " + program);
  const platform::ExecFailure failure = platform::ExecProgram(program, options.programArguments, baseDir);
  std::fprintf(stderr, "freshen: %s\n", failure.cause.c_str());
  return failure.exitCode;
}

}  // namespace freshen
