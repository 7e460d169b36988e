#pragma once
// Command packets acting on the page window: show, hide, finish. Packets come
// from the packet socket (ui/packet_socket.h), whose thread posts them onto
// the UI thread. UI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "ui/command_packet.h"
#include "ui/hand_over.h"
#include "ui/page_control.h"

namespace freshen {

class PacketServer;

class PacketReceiver {
 public:
  // All three must outlive the object.
  PacketReceiver(platform::Platform& platform, PageControl& page, HandOver& handOver);
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;
  // Stops the socket's thread and removes the socket.
  ~PacketReceiver();

  // Listens on PacketSocketPath(), delivering through `poster`. When that
  // fails (another client listens, the folder is not private) the client runs
  // without packets; the cause is logged.
  void Listen(std::shared_ptr<platform::Poster> poster);
  // Where packets are received ("" before Listen).
  const std::string& socketPath() const { return socketPath_; }

  // One packet; the two values are the transport's and ignored. Command 3
  // shows the window (first four data bytes non-zero, missing ones zero) or
  // hides it and says so; command 11 runs the finish sequence; others do
  // nothing.
  void OnPacket(uint32_t, uint32_t, const CommandPacket& packet);
  // Delivery from the socket: a finish packet makes `channel`, the connection
  // it came on, the finish channel.
  void OnPacketFrom(const CommandPacket& packet, std::shared_ptr<FinishChannel> channel);

 private:
  platform::Platform& platform_;
  PageControl& page_;
  HandOver& handOver_;
  std::string socketPath_;
  std::unique_ptr<PacketServer> server_;
};

}  // namespace freshen
