#include "services/file_io.h"

#include <signal.h>

#include <cstdlib>

namespace freshen {

int OpenPath(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

void KillNow() {
  ::raise(SIGKILL);
  std::abort();
}

}  // namespace freshen
