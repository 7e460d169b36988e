#pragma once
// The hand-over to the target program and the finish sequence that leads to
// it. UI thread only.

#include <memory>
#include <string>

#include "platform/platform.h"
#include "ui/command_packet.h"
#include "ui/page_control.h"
#include "ui/page_run.h"

namespace freshen {

// `command` with the value behind kHandOverPatchKey (up to kValueTerminator)
// replaced by `text` wherever that value occurs. Unchanged when `text` is
// empty, the key is missing, or the value is empty or unterminated.
std::string PatchCommand(const std::string& command, const std::string& text);

// The target's command line: the text after the first kHandOverArgsMarker,
// percent-decoded (browsers hand URLs over encoded); empty without the marker.
std::string HandOverArguments(const std::string& command);

class HandOver {
 public:
  // All three must outlive the object.
  HandOver(platform::Platform& platform, PageControl& page, PageRun& run);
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

  // The connection a finish packet came on; it permits the hand-over.
  void SetFinishChannel(std::shared_ptr<FinishChannel> channel) { finishChannel_ = std::move(channel); }

 private:
  void PatchAndHandOver(const std::string& text);
  // Waits for the worker, starts the target from the installation with the
  // command's arguments and ends the client; nothing at all once the worker
  // has been handed back, so a hand-over happens at most once.
  void Run(const std::string& command);

  platform::Platform& platform_;
  PageControl& page_;
  PageRun& run_;
  std::string command_;
  std::shared_ptr<FinishChannel> finishChannel_;
};

}  // namespace freshen
