#pragma once
// The transport of command packets: a Unix domain socket of type
// SOCK_SEQPACKET, one frame per message, in a folder only the user can enter;
// peers running as another user are turned away. A thread of its own accepts
// and reads; packets are handed on by `Delivery` on that thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/status.h"
#include "ui/command_packet.h"

namespace freshen {

// $XDG_RUNTIME_DIR/freshen/packets.sock, or /tmp/freshen-<uid>/packets.sock
// when the runtime folder is not set.
std::string PacketSocketPath();

class PacketServer {
 public:
  // `channel` is the connection the packet came on; its Close ends it.
  using Delivery = std::function<void(CommandPacket packet, std::shared_ptr<FinishChannel> channel)>;

  PacketServer(std::string path, Delivery deliver);
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;
  // Stops the thread, closes every connection and removes the socket file.
  ~PacketServer();

  // Makes the folder (owner-only) and the socket, and starts listening. Fails
  // when the folder is not the user's own or another client listens already.
  Status Start();
  const std::string& path() const { return path_; }

 private:
  class Connection;
  void Serve();
  void Accept();
  // False when the connection is over.
  bool Receive(const std::shared_ptr<Connection>& connection);

  std::string path_;
  Delivery deliver_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  bool bound_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;  // the serving thread's
  std::vector<uint8_t> buffer_;
  std::thread thread_;
};

}  // namespace freshen
