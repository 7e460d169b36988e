// Frames as they arrive, and the real socket that carries them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/support/temp_tree.h"
#include "tests/ui/packet_client.h"
#include "ui/command_packet.h"
#include "ui/packet_socket.h"

namespace freshen::testing {
namespace {

// Builds a valid frame, then overwrites header bytes 4 to 7, low byte first, with `length`, so the
// declared length can disagree with the data. Example: Frame(3, 4, {1, 0}) declares four data
// bytes but carries two.
std::vector<uint8_t> Frame(int32_t command, uint32_t length, std::vector<uint8_t> data) {
  std::vector<uint8_t> frame = EncodeFrame(command, data);
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return frame;
}

// One parse case: the frame bytes, whether ParseFrame must accept them, and the command and length
// it must report when it does.
struct FrameRow {
  const char* name;
  std::vector<uint8_t> frame;
  bool accepted;
  int32_t command;
  uint32_t length;
};

// Accepted frames hold a whole header and exactly as many data bytes as declared, at most 65536.
// Unknown commands pass. Command 11 is also refused when its text is 128 bytes or longer.
TEST(CommandPacketTest, FramesAreCheckedBeforeAnythingActsOnThem) {
  const std::vector<uint8_t> longText(127, 'a');
  std::vector<uint8_t> tooLongText(128, 'a');
  // 127 'a' bytes, a zero at index 127, then 'b' up to 1000 bytes: the text ends at the zero, so
  // the bytes after it do not count toward the text limit.
  std::vector<uint8_t> textThenMore(127, 'a');
  textThenMore.push_back(0);
  textThenMore.resize(1000, 'b');
  const std::vector<FrameRow> rows = {
      {"empty", {}, false, 0, 0},
      {"shorter than its header", {3, 0, 0, 0, 0, 0, 0}, false, 0, 0},
      {"show", EncodeFrame(3, {1, 0, 0, 0}), true, 3, 4},
      {"hide without data", EncodeFrame(3, {}), true, 3, 0},
      {"shorter than its length", Frame(3, 4, {1, 0}), false, 0, 0},
      {"longer than its length", Frame(3, 2, {1, 0, 0, 0}), false, 0, 0},
      {"length over 65536", Frame(3, 65537, {1, 0, 0, 0}), false, 0, 0},
      {"length 65536 exactly", EncodeFrame(7, std::vector<uint8_t>(65536, 1)), true, 7, 65536},
      {"unknown command passes", EncodeFrame(99, {1}), true, 99, 1},
      {"finish with an empty text", EncodeFrame(11, {}), true, 11, 0},
      {"finish text of 127 bytes fits", EncodeFrame(11, longText), true, 11, 127},
      {"finish text of 128 bytes does not", EncodeFrame(11, tooLongText), false, 0, 0},
      {"finish text ends at its zero", EncodeFrame(11, textThenMore), true, 11, 1000},
  };
  for (const FrameRow& row : rows) {
    CommandPacket packet;
    const Status parsed = ParseFrame(row.frame.data(), row.frame.size(), packet);
    EXPECT_EQ(parsed.ok(), row.accepted) << row.name << ": " << parsed.cause();
    if (parsed.ok()) {
      EXPECT_EQ(packet.command, row.command) << row.name;
      EXPECT_EQ(packet.length, row.length) << row.name;
      // The data vector must match the declared length, not merely the header field.
      EXPECT_EQ(packet.data.size(), row.length) << row.name;
    } else {
      // Every refusal must carry a non-empty cause.
      EXPECT_FALSE(parsed.cause().empty()) << row.name;
    }
  }
}

// Collects what the server delivers, from its thread.
class Inbox {
 public:
  // Runs on the server's thread, so it takes the lock; it keeps every packet but only the most
  // recent channel.
  void Deliver(CommandPacket packet, std::shared_ptr<FinishChannel> channel) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
    channel_ = std::move(channel);
    arrived_.notify_all();
  }
  // Waits for the `count`-th packet; false when it does not come.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds, so a missing packet fails the test instead of hanging it.
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return packets_.size() >= count; });
  }
  std::vector<CommandPacket> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::shared_ptr<FinishChannel> channel() {
    std::lock_guard lock(mutex_);
    return channel_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CommandPacket> packets_;
  std::shared_ptr<FinishChannel> channel_;
};

// Only "run" exists beforehand, so Start must create "run/freshen" itself with mode 0700 and the
// socket file with mode 0600.
TEST(PacketSocketTest, DeliversGoodFramesRefusesBadOnesAndIsOwnerOnly) {
  TempTree tree;
  const std::string path = tree.Root() + "run/freshen/packets.sock";
  tree.Folder("run");
  Inbox inbox;
  PacketServer server(path, [&](CommandPacket packet, std::shared_ptr<FinishChannel> channel) {
    inbox.Deliver(std::move(packet), std::move(channel));
  });
  ASSERT_TRUE(server.Start().ok());

  struct stat folder {};
  ASSERT_EQ(::stat((tree.Root() + "run/freshen").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  struct stat socketFile {};
  ASSERT_EQ(::stat(path.c_str(), &socketFile), 0);
  EXPECT_EQ(socketFile.st_mode & 0777, 0600u);

  const int fd = ConnectPacketSocket(path);
  ASSERT_GE(fd, 0);
  // Both bad frames are sent on the same connection as the good ones. The two good frames still
  // arrive, in send order, and only those two, so a refused frame is dropped without ending the
  // connection.
  SendFrame(fd, Frame(3, 4, {1, 0}));             // shorter than its length: refused
  SendFrame(fd, Frame(3, 70000, {1, 0, 0, 0}));   // over the limit: refused
  SendFrame(fd, EncodeFrame(3, {1, 0, 0, 0}));    // show
  SendFrame(fd, EncodeFrame(11, {'t', 'k', 0}));  // finish
  ASSERT_TRUE(inbox.WaitFor(2));
  const auto packets = inbox.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].command, 3);
  EXPECT_EQ(packets[1].command, 11);

  // The finish channel is that connection: closing it ends it for the peer.
  inbox.channel()->Close();
  char byte = 0;
  // recv returning 0 is an orderly end of stream seen from the client side.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

// While the first server listens, a second Start on its path fails and leaves the first reachable.
// A later server then takes over a path whose socket file has no listener.
TEST(PacketSocketTest, SecondServerOnTheSamePathStepsBackAndStaleSocketsAreReplaced) {
  TempTree tree;
  const std::string path = tree.Root() + "freshen/packets.sock";
  auto ignore = [](CommandPacket, std::shared_ptr<FinishChannel>) {};
  {
    PacketServer first(path, ignore);
    ASSERT_TRUE(first.Start().ok());
    PacketServer second(path, ignore);
    EXPECT_FALSE(second.Start().ok());
    const int fd = ConnectPacketSocket(path);
    EXPECT_GE(fd, 0) << "the first still listens";
    if (fd >= 0) ::close(fd);
  }
  // A socket file nobody listens on is left over from an ended client.
  {
    // Binding creates the socket file at the path, and the bind only succeeds if the path is free
    // after both servers are gone. Closing without listen leaves a file that nobody answers on.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  PacketServer third(path, ignore);
  EXPECT_TRUE(third.Start().ok());
}

// A folder mode of 0777 lets other users in, so Start must fail rather than put the socket there.
TEST(PacketSocketTest, RefusesAFolderOthersCanEnter) {
  TempTree tree;
  tree.Folder("open/freshen");
  ::chmod(tree.Path("open/freshen").c_str(), 0777);
  PacketServer server(tree.Root() + "open/freshen/packets.sock", [](CommandPacket, std::shared_ptr<FinishChannel>) {});
  EXPECT_FALSE(server.Start().ok());
}

}  // namespace
}  // namespace freshen::testing
