/*
 * Serves command packets on a Unix SOCK_SEQPACKET socket. Start checks the owner-only folder,
 * binds (clearing a stale socket file that nobody answers on), restricts the file to the user,
 * listens and starts the serving thread. Serve polls a wake pipe, the listener and every open
 * connection. Accept admits only peers with the same effective user, and Receive reads one frame
 * per message, parses it and calls the delivery with the connection. The destructor writes to the
 * pipe to end Serve, joins, then closes connections and removes the file.
 */
#include "ui/packet_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/log_line.h"
#include "services/paths.h"

namespace freshen {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket's folder must be a real folder of ours that nobody else may enter.
Status EnsurePrivateFolder(const std::string& folder) {
  // EEXIST is accepted because the folder may already exist; the checks below then decide. mkdir
  // creates only the last folder, not its parents.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Status::Fail(Errno("cannot create " + folder));
  struct stat info {};
  // This uses lstat, not stat, so a symbolic link in the folder's place fails the S_ISDIR check
  // instead of being followed.
  if (::lstat(folder.c_str(), &info) != 0) return Status::Fail(Errno("cannot inspect " + folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Status::Fail(folder + " is not a folder that only this user can enter");
  }
  return Status::Ok();
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // There must be room for the terminating NUL: with a 108-byte sun_path, a path of 107 characters
  // fits and one of 108 does not.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a live server answers at `address`.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A refused connect, as when the file remains but no process listens, reads as nobody listening.
  const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answered;
}

}  // namespace

std::string PacketSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored in favour of the /tmp path.
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/freshen/packets.sock";
  return "/tmp/freshen-" + std::to_string(::geteuid()) + "/packets.sock";
}

class PacketServer::Connection : public FinishChannel {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // The descriptor is closed only when the last shared owner goes, which may be a finish channel
  // handed out through the delivery.
  ~Connection() override { ::close(fd_); }
  int fd() const { return fd_; }
  // Any thread; the serving thread sees the hang-up and lets the connection go.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

PacketServer::PacketServer(std::string path, Delivery deliver)
    : path_(std::move(path)),
      deliver_(std::move(deliver)),
      buffer_(kPacketHeaderSize + kMaxPacketData + 1) {}

PacketServer::~PacketServer() {
  if (thread_.joinable()) {
    // Any byte on the pipe makes Serve's poll return with watched[0] ready, and Serve then
    // returns.
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &wake, 1);
    thread_.join();
  }
  // After the join, no other thread uses connections_.
  connections_.clear();
  if (listener_ >= 0) ::close(listener_);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // This runs only when Start bound the path, so a socket file belonging to another listening
  // client is never removed.
  if (bound_) ::unlink(path_.c_str());
}

Status PacketServer::Start() {
  if (Status folder = EnsurePrivateFolder(ParentOf(path_)); !folder) return folder;
  sockaddr_un address{};
  if (!FillAddress(path_, address)) return Status::Fail("socket path too long: " + path_);
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return Status::Fail(Errno("cannot create a socket"));
  auto bind = [&] { return ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address); };
  if (bind() != 0) {
    if (errno != EADDRINUSE) return Status::Fail(Errno("cannot bind " + path_));
    if (SomeoneListens(address)) return Status::Fail("another client listens on " + path_);
    ::unlink(path_.c_str());  // left behind by a client that ended without cleaning up
    if (bind() != 0) return Status::Fail(Errno("cannot bind " + path_));
  }
  // Set before the later steps, so a failure after binding still makes the destructor unlink the
  // file.
  bound_ = true;
  if (::chmod(path_.c_str(), 0600) != 0) return Status::Fail(Errno("cannot restrict " + path_));
  if (::listen(listener_, 4) != 0) return Status::Fail(Errno("cannot listen on " + path_));
  // The pipe is made before the thread starts, since Serve polls wake_[0] from its first round.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return Status::Fail(Errno("cannot create a pipe"));
  thread_ = std::thread([this] { Serve(); });
  LogInfo("command packets on " + path_);
  return Status::Ok();
}

void PacketServer::Serve() {
  for (;;) {
    // The list is rebuilt each round because connections come and go; entry i of watched maps to
    // connections_[i - 2].
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& connection : connections_) watched.push_back({connection->fd(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LogError(Errno("command packets: poll failed"));
      return;
    }
    // The wake pipe wins over pending packets: after a stop request, none from this round are
    // delivered.
    if (watched[0].revents != 0) return;
    if (watched[1].revents & POLLIN) Accept();
    std::vector<std::shared_ptr<Connection>> open;
    for (size_t i = 2; i < watched.size(); ++i) {
      const auto& connection = connections_[i - 2];
      // POLLIN is read first, even with a hang-up flagged, so a last frame is still delivered.
      // Other events without POLLIN, such as POLLHUP or POLLERR, end the connection at once.
      const bool over = (watched[i].revents & POLLIN) ? !Receive(connection) : watched[i].revents != 0;
      if (!over) open.push_back(connection);
    }
    // Connections accepted in this round come after the watched ones.
    open.insert(open.end(), connections_.begin() + static_cast<ptrdiff_t>(watched.size() - 2), connections_.end());
    connections_ = std::move(open);
  }
}

void PacketServer::Accept() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  // A failed credentials lookup is refused just like a different user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    LogWarning("command packets: refused a connection from user " + std::to_string(peer.uid));
    ::close(fd);
    return;
  }
  connections_.push_back(std::make_shared<Connection>(fd));
}

bool PacketServer::Receive(const std::shared_ptr<Connection>& connection) {
  const ssize_t received = ::recv(connection->fd(), buffer_.data(), buffer_.size(), MSG_TRUNC);
  // 0 is an orderly hang-up and a negative value a read error; both end the connection.
  if (received <= 0) return false;
  // MSG_TRUNC reports the whole size; anything past the buffer is over the limit anyway.
  const size_t size = std::min(static_cast<size_t>(received), buffer_.size());
  CommandPacket packet;
  if (Status parsed = ParseFrame(buffer_.data(), size, packet); !parsed) {
    LogWarning("command packet refused: " + parsed.cause());
    // A malformed frame is dropped, but the connection stays open for later ones.
    return true;
  }
  deliver_(std::move(packet), connection);
  return true;
}

}  // namespace freshen
