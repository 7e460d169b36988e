// The installation's lock on Linux: flock on the lock file.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/install_lock_system.h"

namespace freshen::install_lock_system {

Attempt TryLock(int fd, std::string& error) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::kLocked;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Attempt::kHeld;
    error = std::strerror(errno);
    return Attempt::kFailed;
  }
}

bool HeldByAnother(int fd) {
  // A shared lock conflicts with a run's exclusive one and with nothing else;
  // the caller's closing the descriptor lets it go.
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return locked != 0 && errno == EWOULDBLOCK;
}

void WritePid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t put = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
}

}  // namespace freshen::install_lock_system
