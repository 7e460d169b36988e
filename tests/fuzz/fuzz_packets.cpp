// libFuzzer target: command packets as they arrive over the socket from another
// process. A frame is either refused or fully consistent with its header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ui/command_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  freshen::CommandPacket packet;
  if (!freshen::ParseFrame(data, size, packet)) return 0;
  if (size != freshen::kPacketHeaderSize + packet.length) std::abort();
  if (packet.length > freshen::kMaxPacketData || packet.data.size() != packet.length) std::abort();
  if (std::memcmp(packet.data.data(), data + freshen::kPacketHeaderSize, packet.length) != 0) std::abort();
  if (packet.command == freshen::kFinishCommand &&
      freshen::FinishTextLength(packet) >= freshen::kFinishTextBufferSize) {
    std::abort();
  }
  // What is encoded again parses to the same packet.
  const auto frame = freshen::EncodeFrame(packet.command, packet.data);
  freshen::CommandPacket again;
  if (!freshen::ParseFrame(frame.data(), frame.size(), again) || again.command != packet.command ||
      again.data != packet.data) {
    std::abort();
  }
  return 0;
}
