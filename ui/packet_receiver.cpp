/*
 * Turns command packets into actions on the page window. Listen starts a PacketServer whose thread
 * hands each packet to a closure that posts OnPacketFrom onto the UI thread through the given
 * poster. OnPacketFrom records the connection of a finish packet with HandOver, then OnPacket
 * copies the packet into a fixed-size record and either shows or hides the window or passes a
 * rebuilt packet to HandOver::Finish.
 */
#include "ui/packet_receiver.h"

#include <algorithm>
#include <array>

#include "services/log_line.h"
#include "ui/packet_socket.h"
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

// Reads four bytes as a little-endian value: bytes 01 00 00 00 give 1, and 00 00 00 80 give
// INT32_MIN.
int32_t ReadInt32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

PacketReceiver::PacketReceiver(platform::Platform& platform, PageControl& page, HandOver& handOver)
    : platform_(platform),
      page_(page),
      handOver_(handOver) {}

PacketReceiver::~PacketReceiver() = default;

void PacketReceiver::Listen(std::shared_ptr<platform::Poster> poster) {
  socketPath_ = PacketSocketPath();
  auto server = std::make_unique<PacketServer>(
      socketPath_, [poster, this](CommandPacket packet, std::shared_ptr<FinishChannel> channel) {
        // This runs on the server's thread; posting moves the work to the UI thread, where
        // OnPacketFrom runs.
        poster->Post([this, packet = std::move(packet), channel = std::move(channel)]() mutable {
          OnPacketFrom(packet, std::move(channel));
        });
      });
  // On failure the local server is destroyed here, which also removes a socket file it had already
  // bound. server_ stays null, and socketPath_ still names the path tried.
  if (Status started = server->Start(); !started) {
    LogWarning("command packets are not received: " + started.cause());
    return;
  }
  server_ = std::move(server);
}

void PacketReceiver::OnPacketFrom(const CommandPacket& packet, std::shared_ptr<FinishChannel> channel) {
  // The channel is set before OnPacket runs, so it is in place by the time HandOver::Finish is
  // called there.
  if (packet.command == kFinishCommand) handOver_.SetFinishChannel(std::move(channel));
  OnPacket(0, 0, packet);
}

void PacketReceiver::OnPacket(uint32_t, uint32_t, const CommandPacket& packet) {
  auto record = std::make_unique<PacketRecord>();
  record->command = packet.command;
  // This takes the smallest of the declared length, the limit and the bytes actually present, so a
  // length field larger than the data cannot read past it.
  record->length = std::min<uint32_t>({packet.length, kMaxPacketData, static_cast<uint32_t>(packet.data.size())});
  std::copy_n(packet.data.begin(), record->length, record->data.begin());

  if (record->command == kShowHideCommand) {
    platform::Window* window = page_.window();
    if (!window) return;
    if (ReadInt32(record->data.data()) != 0) {
      window->Show(platform::ShowCommand::kShow);
    } else {
      window->Show(platform::ShowCommand::kHide);
      platform_.MessageBox(nullptr, {kPageHiddenText, platform::BoxButtons::kOk});
    }
  } else if (record->command == kFinishCommand) {
    // Rebuilt with exactly `length` bytes of data, so this is the clamped copy rather than the
    // packet as received.
    CommandPacket copy{record->command, record->length,
                       std::vector<uint8_t>(record->data.begin(), record->data.begin() + record->length)};
    handOver_.Finish(&copy);
  }
}

}  // namespace freshen
