#include "app/headless.h"

#include <stdio.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console_progress.h"
#include "app/json_progress.h"
#include "app/startup.h"
#include "app/terminal.h"
#include "platform/process.h"
#include "services/log_line.h"
#include "ui/run_end.h"

namespace freshen {
namespace {

// Runs `work` (the update, or the check) on a worker thread until it is done; a
// stop request from the terminal asks the run to stop at the next transfer or
// file boundary instead of killing it mid-write (app/terminal.h).
template <typename Work>
auto RunOnWorker(UpdateContext& context, Work work) {
  decltype(work()) result;
  RunUntilDone(context, [&] { result = work(); });
  return result;
}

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

// The check's answer, on stdout: it is what the command was asked for.
void TellCheck(const CheckResult& result, const std::string& baseDir, std::FILE* out) {
  const UpdateOffer& offer = result.offer;
  switch (result.end) {
    case CheckEnd::kCurrent: std::fprintf(out, "freshen: %s is up to date; nothing to fetch\n", baseDir.c_str()); break;
    case CheckEnd::kUpdateAvailable: {
      const std::string size = offer.bytesKnown
                                   ? HumanBytes(offer.bytes) + " (" + std::to_string(offer.bytes) + " bytes)"
                                   : "a size the release does not give";
      if (offer.route == Route::kPackage) {
        std::fprintf(out, "freshen: an update is on offer for %s: the package, %s, with %llu file(s)\n",
                     baseDir.c_str(), size.c_str(), static_cast<unsigned long long>(offer.files));
      } else {
        std::fprintf(out, "freshen: an update is on offer for %s: %llu file(s) one by one, %s\n", baseDir.c_str(),
                     static_cast<unsigned long long>(offer.files), size.c_str());
      }
      break;
    }
    case CheckEnd::kInterrupted:
    case CheckEnd::kLocked: std::fprintf(out, "freshen: %s\n", result.reason.c_str()); break;
    case CheckEnd::kFailed: std::fprintf(out, "freshen: check failed: %s\n", result.reason.c_str()); break;
  }
  std::fputs("freshen: the check changed nothing\n", out);
}

const char* ModeWord(const ClientOptions& options) {
  if (options.check) return "check";
  return options.mode == RunMode::kVerify ? "verify" : "update";
}

}  // namespace

int RunHeadless(const ClientOptions& options) {
  std::optional<JsonProgress> json;
  if (options.json) json.emplace(stdout);
  const auto refuse = [&json](const std::string& reason) {
    std::fprintf(stderr, "freshen: %s\n", reason.c_str());
    if (json) json->WriteUsageError(reason, kExitUsage);
    return kExitUsage;
  };

  const Startup startup(ProblemEcho::kStderr);
  const UpdaterSettings& settings = startup.settings();
  if (!settings.problems.empty()) return refuse("fix the settings in " + startup.location() + " and run again");
  if (settings.serverUrl.empty()) return refuse("no server_url in the settings (" + startup.location() + ")");

  // The run's errors are told once, by its summary below; the log keeps them all.
  LogLine::Instance().EchoToStderr(StderrEcho::kWarnings);
  ConsoleProgress console(stderr, TerminalColumns(::fileno(stderr)));
  UpdateSink* sink = json ? static_cast<UpdateSink*>(&*json) : &console;
  Notifier* notifier = json ? static_cast<Notifier*>(&*json) : &console;
  UpdateContext context(settings, sink, notifier, {}, options.mode);
  const JsonResultFacts facts{ModeWord(options), {}};

  if (options.check) {
    const CheckResult checked = RunOnWorker(context, [&context] { return context.Check(); });
    console.OnUpdateDone({});  // ends the terminal's line
    const int status = ExitStatusFor(checked.end);
    TellCheck(checked, context.baseDir(), json ? stderr : stdout);
    if (json) json->WriteResult(checked, status, {facts.mode, context.baseDir()});
    return status;
  }

  const RunResult result = RunOnWorker(context, [&context] { return context.Run(); });
  const std::string& baseDir = context.baseDir();
  TellEnd(result, baseDir, options.mode);
  // The run's own status, also when --launch then hands the process to the program.
  if (json) json->WriteResult(result, ExitStatusFor(result.end), {facts.mode, baseDir});
  if (!options.launch) return ExitStatusFor(result.end);

  if (const std::optional<std::string> refused = NotStartedReason(result)) {
    std::fprintf(stderr, "freshen: %s\n", refused->c_str());
    return ExitStatusFor(result.end);
  }
  // The worker has ended and the run has let go of the installation's lock:
  // nothing of freshen is left that the exec would cut short.
  const std::string program = baseDir + settings.program;
  LogInfo("replacing freshen with " + program);
  // Words freshen does not know (a desktop file's %U, the launch keys) are the
  // program's, in their order, before those after "--".
  std::vector<std::string> arguments = options.passedThrough;
  arguments.insert(arguments.end(), options.programArguments.begin(), options.programArguments.end());
  const platform::ExecFailure failure = platform::ExecProgram(program, arguments, baseDir);
  std::fprintf(stderr, "freshen: %s\n", failure.cause.c_str());
  return failure.exitCode;
}

}  // namespace freshen
