#pragma once
// Command packets: what another local process may ask of the page window.
// On the wire one frame is one message: command (int32), length (uint32), then
// exactly `length` data bytes, little-endian.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/status.h"

namespace freshen {

inline constexpr int32_t kShowHideCommand = 3;
inline constexpr int32_t kFinishCommand = 11;
inline constexpr uint32_t kMaxPacketData = 65536;
inline constexpr size_t kPacketHeaderSize = 8;
inline constexpr size_t kFinishTextBufferSize = 128;  // the text and its terminating zero

struct CommandPacket {
  int32_t command = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;  // `length` bytes
};

// The companion that permits the finish sequence's hand-over: the connection
// that sent the finish packet. Close ends that connection; any thread.
class FinishChannel {
 public:
  virtual ~FinishChannel() = default;
  virtual void Close() = 0;
};

// Checks one received frame and fills `packet`. Refused, with the cause: a
// frame shorter than its header or not as long as its length says, a length
// over kMaxPacketData, a finish text that does not fit kFinishTextBufferSize
// with its zero. Other commands pass (the receiver ignores them).
Status ParseFrame(const uint8_t* bytes, size_t size, CommandPacket& packet);

// The frame for `packet` (tests and the demo's sender).
std::vector<uint8_t> EncodeFrame(int32_t command, const std::vector<uint8_t>& data);

// Length of a finish text: up to its first zero byte or the end of the data.
size_t FinishTextLength(const CommandPacket& packet);

}  // namespace freshen
