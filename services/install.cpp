/*
 * Opens the path read-only and checks, through fstat on that same descriptor, that it is a regular
 * file.
 */
#include "services/install.h"

#include "services/file_io.h"

namespace freshen {

bool CanOpenForReading(const std::string& path) {
  const int fd = OpenPath(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace freshen
