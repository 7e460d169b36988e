#pragma once
// The hand-over to the target program and the finish sequence that leads to
// it. UI thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "services/settings.h"
#include "ui/client_start.h"
#include "ui/command_packet.h"
#include "ui/page_control.h"
#include "ui/page_run.h"
#include "ui/script_bridge.h"

namespace freshen {

// `command` with the value behind kHandOverPatchKey (up to kValueTerminator)
// replaced by `text` wherever that value occurs. Unchanged when `text` is
// empty, the key is missing, or the value is empty or unterminated.
std::string PatchCommand(const std::string& command, const std::string& text);

// The target's command line: the text after the first kHandOverArgsMarker,
// percent-decoded (browsers hand URLs over encoded); empty without the marker.
std::string HandOverArguments(const std::string& command);

// The exit status for a program that could not be started, as shells give it:
// 127 when `program` is not there, 126 when it is but cannot be run.
int StartFailureStatus(const std::string& program);

class HandOver {
 public:
  // All but `start` must outlive the object.
  HandOver(platform::Platform& platform, PageControl& page, PageRun& run, ScriptBridge& script,
           const UpdaterSettings& settings, ClientStart start = {});
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // A hand-over URL the page asked for once the run had ended: it becomes the
  // hand-over command, and the hand-over runs.
  void Accept(const std::string& url);

  // The finish sequence, from a finish packet or (without one) the finish
  // timer: the finish timer stops; with a finish channel, the packet's text
  // patches the command and the hand-over runs, then the channel is closed;
  // without one the person is told and nothing starts. A quit is posted
  // either way.
  void Finish(const CommandPacket* packet);

  // The page asked for a verify run once the run had ended: a new client
  // process, `OwnProgramPath() VerifyArguments(start)` in this client's working
  // folder, replaces this one. The worker has ended first, so the new run does
  // not find the installation locked by this one. When it cannot start, the
  // page is told and the window stays.
  void StartVerifying();

  // The connection a finish packet came on; it permits the hand-over.
  void SetFinishChannel(std::shared_ptr<FinishChannel> channel) { finishChannel_ = std::move(channel); }

  // The exit status of the last start that failed (126 or 127), unless a later
  // one succeeded.
  std::optional<int> startFailure() const { return startFailure_; }

 private:
  void PatchAndHandOver(const std::string& text);
  // Waits for the worker; when the run left the installation whole, starts the
  // target from it with the command's arguments and ends the client. When the
  // run did not, or the start fails, the page is told why (startFailed) and the
  // window stays, so the person can close it or try again. Nothing at all once
  // the worker has been handed back, so a hand-over happens at most once.
  void Run(const std::string& command);
  void TellStartFailed(const std::string& reason);

  platform::Platform& platform_;
  PageControl& page_;
  PageRun& run_;
  ScriptBridge& script_;
  const UpdaterSettings& settings_;
  ClientStart start_;
  std::string command_;
  std::shared_ptr<FinishChannel> finishChannel_;
  std::optional<int> startFailure_;
};

}  // namespace freshen
