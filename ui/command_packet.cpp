/*
 * Checks and builds little-endian command frames: ParseFrame reads the 8-byte header, bounds the
 * length and matches it to the frame, then for a finish command bounds the text that
 * FinishTextLength measures; EncodeFrame writes the same layout.
 */
#include "ui/command_packet.h"

#include <algorithm>
#include <string>

namespace freshen {
namespace {

uint32_t ReadLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void AppendLittleEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

Status ParseFrame(const uint8_t* bytes, size_t size, CommandPacket& packet) {
  if (size < kPacketHeaderSize) {
    return Status::Fail("frame of " + std::to_string(size) + " bytes is shorter than its header");
  }
  const auto command = static_cast<int32_t>(ReadLittleEndian(bytes));
  const uint32_t length = ReadLittleEndian(bytes + 4);
  if (length > kMaxPacketData) {
    return Status::Fail("frame length " + std::to_string(length) + " is over " + std::to_string(kMaxPacketData));
  }
  // Checked only after the length bound; a 12-byte frame whose header says 5 is refused because 12
  // - 8 = 4.
  if (size - kPacketHeaderSize != length) {
    return Status::Fail("frame of " + std::to_string(size) + " bytes does not match its length " +
                        std::to_string(length));
  }
  CommandPacket parsed{command, length, std::vector<uint8_t>(bytes + kPacketHeaderSize, bytes + size)};
  // The text and its zero must fit kFinishTextBufferSize: 127 bytes before the first zero pass,
  // 128 are refused, and bytes after a zero do not count.
  if (command == kFinishCommand && FinishTextLength(parsed) >= kFinishTextBufferSize) {
    return Status::Fail("finish text of " + std::to_string(FinishTextLength(parsed)) + " bytes does not fit " +
                        std::to_string(kFinishTextBufferSize) + " with its zero");
  }
  packet = std::move(parsed);
  return Status::Ok();
}

std::vector<uint8_t> EncodeFrame(int32_t command, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame;
  frame.reserve(kPacketHeaderSize + data.size());
  AppendLittleEndian(frame, static_cast<uint32_t>(command));
  AppendLittleEndian(frame, static_cast<uint32_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

size_t FinishTextLength(const CommandPacket& packet) {
  // Taking the smaller of length and data size keeps the search inside the data even when the two
  // disagree.
  const size_t length = std::min<size_t>(packet.length, packet.data.size());
  const auto end = std::find(packet.data.begin(), packet.data.begin() + static_cast<ptrdiff_t>(length), 0);
  return static_cast<size_t>(end - packet.data.begin());
}

}  // namespace freshen
