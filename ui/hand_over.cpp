// Command packets, the finish sequence and the hand-over to the target program.

#include "ui/hand_over.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "services/log_line.h"
#include "services/release_format.h"
#include "ui/command_line.h"
#include "ui/page_dialog.h"
#include "ui/page_protocol.h"

namespace freshen {
namespace {

// The receiver's own copy of a packet: a zero-filled data area of the largest
// size, so reads past `length` see zeros.
struct PacketRecord {
  int32_t command = 0;
  uint32_t length = 0;
  std::array<uint8_t, kMaxPacketData> data{};
};

int32_t ReadInt32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::string PatchCommand(const std::string& command, const std::string& text) {
  if (text.empty()) return command;
  const size_t key = command.find(kHandOverPatchKey);
  if (key == std::string::npos) return command;
  const size_t start = key + std::strlen(kHandOverPatchKey);
  const size_t end = command.find(kValueTerminator, start);
  if (end == std::string::npos || end == start) return command;
  const std::string old = command.substr(start, end - start);
  std::string patched;
  size_t from = 0;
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
  return PercentDecode(command.substr(marker + std::strlen(kHandOverArgsMarker)));
}

void PageDialog::OnPacketFrom(const CommandPacket& packet, std::shared_ptr<FinishChannel> channel) {
  if (packet.command == kFinishCommand) finishChannel_ = std::move(channel);
  OnPacket(0, 0, packet);
}

void PageDialog::OnPacket(uint32_t, uint32_t, const CommandPacket& packet) {
  auto record = std::make_unique<PacketRecord>();
  record->command = packet.command;
  record->length = std::min<uint32_t>({packet.length, kMaxPacketData, static_cast<uint32_t>(packet.data.size())});
  std::copy_n(packet.data.begin(), record->length, record->data.begin());

  if (record->command == kShowHideCommand) {
    if (!window_) return;
    if (ReadInt32(record->data.data()) != 0) {
      window_->Show(platform::ShowCommand::kShow);
    } else {
      window_->Show(platform::ShowCommand::kHide);
      platform_.MessageBox(nullptr, {kPageHiddenText, platform::BoxButtons::kOk});
    }
  } else if (record->command == kFinishCommand) {
    CommandPacket copy{record->command, record->length,
                       std::vector<uint8_t>(record->data.begin(), record->data.begin() + record->length)};
    Finish(&copy);
  }
}

void PageDialog::Finish(const CommandPacket* packet) {
  if (window_) window_->KillTimer(kFinishTimer);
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

void PageDialog::PatchAndHandOver(const std::string& text) {
  if (!finishChannel_) {
    platform_.MessageBox(window_.get(), {kNoChannelText, platform::BoxButtons::kOk});
    return;
  }
  handOverCommand_ = PatchCommand(handOverCommand_, text);
  HandOver(handOverCommand_);
}

void PageDialog::HandOver(std::string command) {
  if (!worker_) return;
  LogInfo("handing over to " + std::string(kTargetProgramName) + " once the update has ended");
  // The worker may be waiting for a notice that this thread can no longer show.
  notices_->Close();
  worker_->Wait();
  const std::string program = context_.baseDir() + kTargetProgramName;
  const std::vector<std::string> args = SplitCommandLine(HandOverArguments(command));
  if (Status started = platform_.StartProcess(program, args, context_.baseDir()); !started) {
    LogError("target program not started: " + started.cause());
  } else {
    LogInfo("started " + program + " with " + std::to_string(args.size()) + " argument(s)");
  }
  OnCancel();
}

}  // namespace freshen
