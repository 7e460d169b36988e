/*
 * Exercises the Downloader against a local TestServer. Fetch stores a body at a target path and,
 * on any failure, leaves neither the target nor its .part file. Download streams into a sink and
 * reports progress. It follows only a bounded number of redirects and refuses a switch to another
 * scheme. It ends on cancel, on low speed or at a deadline, with a cause naming which.
 * Server-folder URLs with escapes and non-ASCII are checked against the request paths the server
 * recorded. On POSIX, descriptors opened by transfers and by the log must be close-on-exec; the
 * descriptor set taken beforehand is subtracted so that only new ones are checked.
 */
#include "services/downloader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/string_sink.h"
#include "tests/support/noise.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/descriptors.h"
#endif

namespace freshen {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
using testing::TestServer;

// Keeps the last values a transfer reported and how many reports came, so a test can check that
// the final received count equals the body size and that the total stays 0 when no length was
// sent.
struct Progress {
  uint64_t lastReceived = 0;
  uint64_t lastTotal = 0;
  int calls = 0;
  // The lambda captures this, so the Progress must outlive every transfer its recorder is passed
  // to.
  TransferProgress Recorder() {
    return [this](uint64_t received, uint64_t total) {
      lastReceived = received;
      lastTotal = total;
      ++calls;
    };
  }
};

TEST(DownloaderFetch, StoresTheBody) {
  TestServer server;
  server.Respond("/m.txt", "a:1\n");
  TempTree tree;
  Downloader downloader;
  // Fetch writes through a .part file beside the target, so a successful run must also leave no
  // .part behind.
  ASSERT_TRUE(downloader.Fetch(server.Url() + "m.txt", tree.Path("m.txt"), kListSizeCap));
  EXPECT_EQ(tree.Read("m.txt"), "a:1\n");
  EXPECT_FALSE(tree.Exists("m.txt.part"));
}

TEST(DownloaderFetch, FailuresLeaveNothingAtTheTarget) {
  // 100000 bytes, so a cap of 1000 is exceeded whether the length is announced up front or the
  // body arrives chunked.
  const std::string body(100000, 'x');
  struct Row {
    const char* name;
    TestServer::Handler handler;
    uint64_t cap;
    std::string causeHas;
  };
  // Noise: a compressed error page would slip under the cap.
  const TestServer::Handler largeErrorPage = TestServer::Body(testing::Noise(100000), 404);
  // causeHas is searched for in the cause, and the empty string is found in any cause, so the
  // dropped row only checks that the fetch fails.
  const std::vector<Row> rows = {
      {"404", TestServer::Status(404), kListSizeCap, "HTTP 404"},
      {"404 with an error page over the cap", largeErrorPage, 1000, "HTTP 404"},
      {"500", TestServer::Status(500), kListSizeCap, "HTTP 500"},
      {"dropped mid-body", TestServer::DropAfter(body, 1000), kListSizeCap, ""},
      {"oversize with length", TestServer::DropAfter(body, body.size()), 1000, "larger than the limit"},
      {"oversize chunked", TestServer::Chunked(body), 1000, "larger than the limit"},
  };
  for (const Row& row : rows) {
    TestServer server;
    server.Handle("/m.txt", row.handler);
    TempTree tree;
    // A stale file at the target shows that a failed fetch removes an earlier copy too, not only
    // its own partial file.
    tree.File("m.txt", "stale copy from an earlier run");
    Downloader downloader;
    const Status status = downloader.Fetch(server.Url() + "m.txt", tree.Path("m.txt"), row.cap).status();
    EXPECT_FALSE(status) << row.name;
    EXPECT_NE(status.cause().find(row.causeHas), std::string::npos) << row.name << ": " << status.cause();
    EXPECT_FALSE(tree.Exists("m.txt")) << row.name;
    EXPECT_FALSE(tree.Exists("m.txt.part")) << row.name;
  }
}

TEST(DownloaderFetch, RefusedConnectionIsAFailure) {
  int port;
  {
    TestServer closed;
    port = closed.Port();
  }
  TempTree tree;
  Downloader downloader;
  EXPECT_FALSE(downloader.Fetch("http://127.0.0.1:" + std::to_string(port) + "/m.txt", tree.Path("m.txt"), 100));
  EXPECT_FALSE(tree.Exists("m.txt"));
}

TEST(DownloaderDownload, ReportsProgressWithAndWithoutLength) {
  const std::string body(300000, 'y');
  for (const bool chunked : {false, true}) {
    TestServer server;
    if (chunked) {
      server.Handle("/f", TestServer::Chunked(body));
    } else {
      server.Respond("/f", body);
    }
    Downloader downloader;
    StringSink sink;
    Progress progress;
    ASSERT_TRUE(downloader.Download(server.Url() + "f", sink, progress.Recorder()));
    EXPECT_EQ(sink.text, body);
    EXPECT_GT(progress.calls, 0);
    EXPECT_EQ(progress.lastReceived, body.size());
    // A chunked body carries no length, so the reported total stays 0; a plain response reports
    // the full 300000 bytes as its total.
    EXPECT_EQ(progress.lastTotal, chunked ? 0 : body.size()) << "chunked " << chunked;
  }
}

TEST(DownloaderDownload, FollowsRedirectsUpToFive) {
  TestServer server;
  server.Respond("/end", "done");
  // r0 redirects to /end and each ri to r(i-1), so ri needs i+1 redirects: r4 takes five and
  // succeeds, r6 takes seven and must fail.
  for (int i = 0; i < 7; ++i) {
    server.Handle("/r" + std::to_string(i), TestServer::Redirect(i == 0 ? "/end" : "/r" + std::to_string(i - 1)));
  }
  Downloader downloader;
  StringSink near;
  EXPECT_TRUE(downloader.Download(server.Url() + "r4", near));
  EXPECT_EQ(near.text, "done");
  StringSink far;
  EXPECT_FALSE(downloader.Download(server.Url() + "r6", far));
}

TEST(DownloaderDownload, RefusesRedirectsToOtherSchemes) {
  TestServer server;
  // The target uses the file scheme; the download must fail without writing anything into the
  // sink.
  server.Handle("/r", TestServer::Redirect("file:///etc/passwd"));
  Downloader downloader;
  StringSink sink;
  EXPECT_FALSE(downloader.Download(server.Url() + "r", sink));
  EXPECT_TRUE(sink.text.empty());
}

TEST(DownloaderDownload, CancelAbortsTheTransfer) {
  TestServer server;
  // 64 MiB, far more than arrives before the first progress report asks for the cancel.
  const size_t size = 64 << 20;
  server.Handle("/f", TestServer::Chunked(std::string(size, 'z')));
  Downloader downloader;
  // Cancel is requested on the downloader itself from inside its own progress callback, and the
  // cause must be exactly "cancelled".
  const TransferProgress cancelOnFirstBytes = [&downloader](uint64_t received, uint64_t) {
    if (received > 0) downloader.RequestCancel();
  };
  StringSink sink;
  const Status status = downloader.Download(server.Url() + "f", sink, cancelOnFirstBytes);
  EXPECT_FALSE(status);
  EXPECT_EQ(status.cause(), "cancelled");
  EXPECT_LT(sink.text.size(), size);
}

TEST(DownloaderLimits, SlowAndSilentServersEndWithTheirCause) {
  struct Row {
    const char* name;
    TransferOptions options;
    TransferLimits limits;
    bool silent;  // else 2 bytes a second
    std::string causeHas;
  };
  // Dripping sends 1 byte every 500 ms, 2 bytes a second, far below 1024 bytes/s over a 2 s
  // window. The silent server trips the same speed check. The third row allows 1 byte/s over 30 s,
  // so only its 1 s deadline can end it.
  const std::vector<Row> rows = {
      {"dripping", {.minSpeedWindowS = 2, .minSpeedBytes = 1024}, {}, false, "slower than 1024 bytes/s for 2 s"},
      {"no answer at all", {.minSpeedWindowS = 2, .minSpeedBytes = 1024}, {}, true, "slower than 1024 bytes/s"},
      {"dripping fast enough but past the deadline",
       {.minSpeedWindowS = 30, .minSpeedBytes = 1},
       {.deadlineS = 1},
       false,
       "deadline of 1 s"},
  };
  for (const Row& row : rows) {
    TestServer server;
    server.Handle("/f", row.silent ? TestServer::Stall() : TestServer::Trickle(std::string(200, 'd'), 1, 500ms));
    Downloader downloader(row.options);
    StringSink sink;
    // Speed options belong to the downloader, while the deadline is passed with each download.
    const Status status = downloader.Download(server.Url() + "f", sink, row.limits);
    EXPECT_FALSE(status) << row.name;
    EXPECT_NE(status.cause().find(row.causeHas), std::string::npos) << row.name << ": " << status.cause();
  }
}

TEST(DownloaderLimits, AServerAboveTheMinimumSpeedCompletes) {
  TestServer server;
  const std::string body(3000, 's');
  server.Handle("/f", TestServer::Trickle(body, 128, 125ms));  // about 1 KiB/s for 3 s
  // 128 bytes every 125 ms is 1024 bytes/s, twice the 512 bytes/s minimum over the 2 s window, so
  // the 3000-byte body completes in about 3 s.
  Downloader downloader({.minSpeedWindowS = 2, .minSpeedBytes = 512});
  StringSink sink;
  const Status status = downloader.Download(server.Url() + "f", sink, TransferLimits{});
  EXPECT_TRUE(status) << status.cause();
  EXPECT_EQ(sink.text, body);
}

TEST(DownloaderUrls, AServerFolderWithEscapesQuestionMarksAndNonAsciiWorksForTheManifestAndTheFiles) {
  TestServer server;
  TempTree tree;
  const std::string folder = "my app?ü";  // answered by path: a Windows folder cannot be named so
  server.Respond("/" + folder + "/manifest.txt", "url:files/\n");
  server.Respond("/" + folder + "/files/sub dir/a b+c.txt", "content");
  // As a person would write it: the space and "?" escaped, the "ü" not.
  const Result<std::string> serverUrl =
      NormalizeServerUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/my%20app%3Fü");
  ASSERT_TRUE(serverUrl) << serverUrl.cause();

  Downloader downloader;
  // The manifest's URL is the prefix and its name joined, with a time suffix.
  ASSERT_TRUE(downloader.Fetch(*serverUrl + "manifest.txt?t=1", tree.Path("manifest.txt"), kListSizeCap));
  // ResolveServerUrl joins the manifest's relative files/ onto the server prefix. BuildDownloadUrl
  // takes a backslash-separated name and a version, which the server sees as a slash path ending
  // in ?v=v1.
  const std::string files = ResolveServerUrl(*serverUrl, "files/");
  const Result<std::string> fileUrl = BuildDownloadUrl(files, "sub dir\\a b+c.txt", "v1");
  ASSERT_TRUE(fileUrl) << fileUrl.cause();
  ASSERT_TRUE(downloader.Fetch(*fileUrl, tree.Path("a.txt"), kListSizeCap));
  EXPECT_EQ(tree.Read("a.txt"), "content");

  const std::vector<std::string> expected = {"/" + folder + "/manifest.txt?t=1",
                                             "/" + folder + "/files/sub dir/a b+c.txt?v=v1"};
  // Requests lists the paths in the order the server got them, so this checks the escaping and
  // that exactly two requests were made.
  EXPECT_EQ(server.Requests(), expected);
}

#ifndef _WIN32
// Close-on-exec is a Linux matter: on Windows a started program inherits no handle at all.

// The port of a TCP socket's peer; 0 when it is no connected TCP socket.
int PeerPort(int fd) {
  // getpeername fails for anything but a connected socket, and a peer that isn't IPv4 also gives
  // 0.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

bool IsLocalSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  // SO_DOMAIN reports the socket's address family; AF_UNIX marks a local socket, which counts
  // among the client's own.
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

TEST(DownloaderDescriptors, KeptConnectionsAndLibcurlsOwnSocketsAreCloseOnExec) {
  // Descriptors open before the server and downloader exist are skipped, so only those opened here
  // are checked.
  const std::set<int> before = testing::OpenDescriptors();
  TestServer server;  // its own sockets are the server's business, not the client's
  server.Respond("/f", "body");
  Downloader downloader;
  StringSink sink;
  ASSERT_TRUE(downloader.Download(server.Url() + "f", sink));
  ASSERT_TRUE(downloader.Download(server.Url() + "f", sink));  // over the kept connection
  int connections = 0;
  for (const int fd : testing::OpenDescriptors()) {
    if (before.contains(fd)) continue;
    // Only a client connection has the server's port as its peer. The server's accepted sockets
    // have the client's port as their peer, so they are not counted.
    const bool clients = PeerPort(fd) == server.Port();
    connections += clients;
    if (clients || IsLocalSocket(fd)) {
      EXPECT_TRUE(testing::IsCloseOnExec(fd)) << "descriptor " << fd;
    }
  }
  EXPECT_EQ(connections, 1) << "the connection is kept for the next transfer";
}

TEST(LogLineDescriptors, TheLogFileIsCloseOnExec) {
  // Logging a line makes the log open its file, so FilePath is set and a descriptor for it exists.
  LogInfo("a line, so that the file is open");
  const std::string path = LogLine::Instance().FilePath();
  ASSERT_FALSE(path.empty());
  // The canonical form matches what the /proc/self/fd links resolve to, so a path through a link
  // or with relative parts still compares equal.
  const std::filesystem::path logFile = std::filesystem::canonical(path);
  int found = 0;
  for (const int fd : testing::OpenDescriptors()) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) != logFile) continue;
    ++found;
    EXPECT_TRUE(testing::IsCloseOnExec(fd)) << "descriptor " << fd;
  }
  // Exactly one descriptor may point at the log file.
  EXPECT_EQ(found, 1);
}
#endif

}  // namespace
}  // namespace freshen
