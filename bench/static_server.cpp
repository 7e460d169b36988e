// freshen-bench-serve: the static web server of the benchmarks. Serves one
// folder on 127.0.0.1 only and prints its URL on the first line of stdout, as
// freshen-serve does, but sends files with sendfile() straight from the page
// cache and keeps a connection open for any number of requests, so that the
// server costs both sides of a comparison as little as it can.
//
// One thread per connection; GET and HEAD only; no ranges, no compression.
// With --log FILE, one line per answered request: "METHOD TARGET STATUS
// HEAD_BYTES BODY_BYTES", the bytes as sent, so a run's traffic can be counted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Largest header block Serve buffers while it waits for the blank line. The size is checked before
// each read, so up to one 8 KiB read past it can arrive before the 431 reply.
constexpr size_t kMaxHeaderBytes = 16 * 1024;

std::string folder;  // ends with "/"
// Opened in append mode by --log; while it is null, Log writes nothing.
std::FILE* requestLog = nullptr;
// The connection threads log through this lock so that their lines do not interleave.
std::mutex requestLogLock;

void Log(std::string_view method, std::string_view target, int status, size_t headBytes, uint64_t bodyBytes) {
  if (!requestLog) return;
  const std::lock_guard<std::mutex> hold(requestLogLock);
  std::fprintf(requestLog, "%.*s %.*s %d %zu %llu\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(target.size()), target.data(), status, headBytes,
               static_cast<unsigned long long>(bodyBytes));
  // Flushed after each line, so every answered request is in the file at once.
  std::fflush(requestLog);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and a return of 0 also counts as failure, so the loop cannot
// spin.
bool SendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Value of one hex digit in either case, or -1, which LocalPath treats as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a request target names below the folder, or nothing when the target
// could reach outside it ("..", "." or empty segments, a NUL, a bad escape).
std::optional<std::string> LocalPath(std::string_view target) {
  // The query string is dropped before decoding. The rest must start with '/', and that slash is
  // skipped, so the decoded path is relative to the folder.
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string decoded;
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // An escape needs two more characters: for "/a%4", i is 2 and i + 2 equals the size 4, so
      // the target is refused.
      if (i + 2 >= target.size()) return std::nullopt;
      const int high = HexValue(target[i + 1]);
      const int low = HexValue(target[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  // Segments are checked after decoding, so "%2e%2e" is refused like "..". The loop runs once more
  // with start equal to the size, so an empty decoded path ("/") and a trailing slash ("/dir/")
  // both end in an empty segment and are refused, while "/a%2Fb" decodes to "a/b" and passes.
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view part = std::string_view(decoded).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return folder + decoded;
}

// Lowercases the whole block, so name and value match in any case. The name is searched after a
// CRLF, which also finds the first header because Answer passes the headers starting at the
// request line's CRLF. The value is a substring test on that one line, so "Connection: Keep-Alive,
// Upgrade" holds keep-alive.
bool HeaderSays(std::string_view headers, std::string_view name, std::string_view value) {
  std::string lower(headers);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return false;
  const size_t end = lower.find("\r\n", at + 2);
  return lower.substr(at, end - at).find(value) != std::string::npos;
}

// sendfile advances `offset` itself, so the caller learns how many bytes went out even when this
// fails. A return of 0, when the file ended early, stops the loop as a failure.
bool SendFile(int socket, int fd, off_t size, off_t& offset) {
  while (offset < size) {
    const ssize_t sent = ::sendfile(socket, fd, &offset, static_cast<size_t>(size - offset));
    if (sent <= 0) return false;
  }
  return true;
}

// A bodiless answer, logged.
bool SendBare(int socket, std::string_view method, std::string_view target, int status, const std::string& head) {
  const bool ok = SendAll(socket, head);
  Log(method, target, status, head.size(), 0);
  return ok;
}

// Answers one request; false when the connection must close.
bool Answer(int socket, std::string_view request) {
  // Serve cuts the request just after the last header's CRLF, so a CRLF is always found and the
  // headers below begin with one.
  const size_t lineEnd = request.find("\r\n");
  const std::string_view line = request.substr(0, lineEnd);
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  // A request line without two spaces cannot be split; the connection closes and nothing is
  // logged.
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
    SendAll(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  const std::string_view headers = request.substr(lineEnd);
  // HTTP/1.1 stays open unless the client asks to close; any other version, such as HTTP/1.0,
  // closes unless it asks for keep-alive.
  const bool keepAlive = version == "HTTP/1.1" ? !HeaderSays(headers, "connection", "close")
                                               : HeaderSays(headers, "connection", "keep-alive");
  const std::string connection = keepAlive ? "keep-alive" : "close";

  // Other methods get 405, logged with the method as sent, and the connection follows keepAlive.
  if (method != "GET" && method != "HEAD") {
    SendBare(socket, method, target, 405,
             "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: " + connection + "\r\n\r\n");
    return keepAlive;
  }
  const auto path = LocalPath(target);
  // A refused path, a missing file and anything that is not a regular file, such as a folder, all
  // answer 404.
  const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return SendBare(socket, method, target, 404,
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: " + connection + "\r\n\r\n") &&
           keepAlive;
  }
  // Content-Length comes from fstat on the open descriptor, so a HEAD reports the same size a GET
  // sends.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(info.st_size) +
      "\r\nConnection: " + connection + "\r\n\r\n";
  // Corked, so that the head and a small body leave in one segment.
  int on = 1;
  int off = 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  bool ok = SendAll(socket, head);
  // Stays 0 for HEAD, so the log records no body bytes. For a GET it counts what sendfile
  // delivered, even when the send failed.
  off_t sent = 0;
  if (ok && method == "GET") ok = SendFile(socket, fd, info.st_size, sent);
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  ::close(fd);
  Log(method, target, 200, head.size(), static_cast<uint64_t>(sent));
  return ok && keepAlive;
}

// Reads into `pending` until a whole header block is there, answers it, then drops it with its
// blank line. Bytes after it stay for the next pipelined request. The socket is closed on every
// way out.
void Serve(int socket) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHeaderBytes) {
        SendAll(socket,
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(socket);
        return;
      }
      const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(socket);
        return;
      }
      pending.append(buffer, static_cast<size_t>(got));
    }
    // end + 2 keeps the last header's CRLF so HeaderSays finds where that line ends; end + 4 below
    // also drops the blank line.
    const bool again = Answer(socket, std::string_view(pending).substr(0, end + 2));
    pending.erase(0, end + 4);
    if (!again) break;
  }
  ::close(socket);
}

}  // namespace

int main(int argc, char** argv) {
  // --log must come first. After it, the arguments shift by two so the rest parses as it would
  // without it.
  if (argc > 2 && std::strcmp(argv[1], "--log") == 0) {
    requestLog = std::fopen(argv[2], "ae");
    if (!requestLog) {
      std::perror(argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: freshen-bench-serve [--log FILE] FOLDER [PORT]\n", stderr);
    return 2;
  }
  struct stat info {};
  if (::stat(argv[1], &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "freshen-bench-serve: %s is not a folder\n", argv[1]);
    return 2;
  }
  folder = argv[1];
  if (folder.back() != '/') folder += '/';
  // Port 0, whether given or returned by atoi for a non-numeric argument, lets the kernel choose;
  // getsockname below reads the chosen port back for the printed URL.
  const int port = argc > 2 ? std::atoi(argv[2]) : 0;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a fixed port be bound again while earlier connections on it linger.
  int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // listener < 0 is tested first, so bind never gets a failed socket.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fputs("freshen-bench-serve: cannot listen on 127.0.0.1\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Printed and flushed only after listen succeeded, so whoever reads the first line can connect
  // at once.
  std::printf("http://127.0.0.1:%d/\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped; the loop never ends.
    if (socket < 0) continue;
    // TCP_NODELAY lets uncorked replies such as 404 leave at once. Each connection runs on its own
    // detached thread, and that thread closes the socket itself.
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, socket).detach();
  }
}
