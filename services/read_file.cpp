#include "services/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace freshen {
namespace {

// Not inherited: a program started meanwhile must not get the descriptor.
#ifdef _WIN32
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // A folder opens but fails to read (EISDIR), as does a read error.
  if (got < 0) return std::nullopt;
  return text;
}

}  // namespace freshen
