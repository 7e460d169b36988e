#include "services/file_io.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

namespace freshen {

int OpenPath(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool IsMissing(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

void KillNow() {
  ::raise(SIGKILL);
  std::abort();
}

}  // namespace freshen
