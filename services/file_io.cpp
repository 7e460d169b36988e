/*
 * Wraps POSIX calls for opening files, reading at an offset, making temporary folders, removing
 * files, checking existence and ending the process at once.
 */
#include "services/file_io.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

namespace freshen {

int OpenPath(const std::string& path, int flags, unsigned mode) {
  // O_CLOEXEC is always added, so no descriptor opened here survives an exec into a child.
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

long long ReadAt(int fd, void* buffer, size_t size, long long offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkdtemp fills in the six X's of the pattern in place; on failure the caller gets an empty
  // string.
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool IsMissing(const std::string& path) {
  struct stat info {};
  // Only ENOENT counts as missing; a stat that fails for another reason, such as denied access,
  // gives false.
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

void KillNow() {
  ::raise(SIGKILL);
  std::abort();
}

}  // namespace freshen
