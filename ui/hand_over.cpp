/*
 * Hands the client over to the target program once the update run has ended. A page URL or a
 * finish packet supplies the command, and PatchCommand may put the packet's text into it.
 * HandOverArguments and SplitCommandLine turn the command into argument words, and Run starts the
 * program from the run's base folder. StartVerifying starts this program again with verify
 * arguments. Failures go to the log and the page, and StartFailureStatus keeps a shell-style
 * status for them.
 */
#include "ui/hand_over.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "services/log_line.h"
#include "ui/command_line.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen {

std::string PatchCommand(const std::string& command, const std::string& text) {
  if (text.empty()) return command;
  const size_t key = command.find(kHandOverPatchKey);
  if (key == std::string::npos) return command;
  const size_t start = key + std::strlen(kHandOverPatchKey);
  const size_t end = command.find(kValueTerminator, start);
  // An empty old value is refused, because searching for an empty string would never move past the
  // current position.
  if (end == std::string::npos || end == start) return command;
  const std::string old = command.substr(start, end - start);
  std::string patched;
  size_t from = 0;
  // Every occurrence of the old value anywhere in the command is replaced, not only the one behind
  // the key; the scan runs left to right without overlaps.
  for (size_t at = command.find(old); at != std::string::npos; at = command.find(old, from)) {
    patched.append(command, from, at - from);
    patched += text;
    from = at + old.size();
  }
  patched.append(command, from, std::string::npos);
  return patched;
}

std::string HandOverArguments(const std::string& command) {
  const size_t marker = command.find(kHandOverArgsMarker);
  if (marker == std::string::npos) return {};
  // Everything after the marker, to the end of the command, is decoded before splitting, so a %20
  // there becomes a blank that separates words unless quoted.
  return PercentDecode(command.substr(marker + std::strlen(kHandOverArgsMarker)));
}

int StartFailureStatus(const std::string& program) {
  // As ExecProgram decides it in headless mode: a link to nothing is not there either.
  std::error_code ec;
  // exists follows links, so a dangling link counts as missing; an error during the check also
  // yields kExitNotFound.
  return std::filesystem::exists(program, ec) ? kExitCannotRun : kExitNotFound;
}

HandOver::HandOver(platform::Platform& platform, PageControl& page, PageRun& run, ScriptBridge& script,
                   const UpdaterSettings& settings, ClientStart start)
    : platform_(platform),
      page_(page),
      run_(run),
      script_(script),
      settings_(settings),
      start_(std::move(start)) {}

void HandOver::Accept(const std::string& url) {
  // Stored so that a later Finish patches this URL instead of an empty command.
  command_ = url;
  Run(command_);
}

void HandOver::Finish(const CommandPacket* packet) {
  if (platform::Window* window = page_.window()) window->KillTimer(kFinishTimer);
  LogInfo("finish requested" + std::string(packet ? " by a command packet" : ""));
  std::string text;
  if (packet) {
    // The text ends at its first zero; what follows it never reaches the buffer.
    const size_t length = std::min(FinishTextLength(*packet), kFinishTextBufferSize - 1);
    text.assign(packet->data.begin(), packet->data.begin() + static_cast<ptrdiff_t>(length));
  }
  PatchAndHandOver(text);
  if (finishChannel_) finishChannel_->Close();
  platform_.PostQuit(0);
}

void HandOver::PatchAndHandOver(const std::string& text) {
  if (!finishChannel_) {
    platform_.MessageBox(page_.window(), {kNoChannelText, platform::BoxButtons::kOk});
    return;
  }
  command_ = PatchCommand(command_, text);
  Run(command_);
}

void HandOver::Run(const std::string& command) {
  if (!run_.hasWorker()) return;
  LogInfo("handing over to " + settings_.program + " once the update has ended");
  // The worker must have ended before its result is read and before the target starts on the
  // installation.
  run_.WaitForEnd();
  const std::optional<RunResult> result = run_.result();
  if (!result) {
    TellStartFailed("the program was not started: the update run gave no result");
    return;
  }
  if (const std::optional<std::string> refused = NotStartedReason(*result)) {
    TellStartFailed(*refused);
    return;
  }
  const std::string program = run_.baseDir() + settings_.program;
  const std::vector<std::string> args = SplitCommandLine(HandOverArguments(command));
  if (Status started = platform_.StartProcess(program, args, run_.baseDir()); !started) {
    // Set only when a start fails and reset when one succeeds, so startFailure() reflects the
    // latest attempt.
    startFailure_ = StartFailureStatus(program);
    TellStartFailed(started.cause());
    return;
  }
  startFailure_.reset();
  LogInfo("started " + program + " with " + std::to_string(args.size()) + " argument(s)");
  page_.Close();
}

void HandOver::StartVerifying() {
  if (!run_.hasWorker()) return;
  run_.WaitForEnd();
  const std::string program = OwnProgramPath();
  const std::vector<std::string> args = VerifyArguments(start_);
  if (Status started = platform_.StartProcess(program, args, {}); !started) {
    TellStartFailed("the verify run was not started: " + started.cause());
    return;
  }
  LogInfo("started a verify run: " + program + " " + kVerifyOption);
  page_.Close();
}

void HandOver::TellStartFailed(const std::string& reason) {
  LogError(reason);
  script_.ShowStartFailure(reason);
}

}  // namespace freshen
