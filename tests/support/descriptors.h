#pragma once
// The calling process's open descriptors, for tests that check what a started
// program could inherit.

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <set>

namespace freshen::testing {

inline std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  DIR* folder = ::opendir("/proc/self/fd");
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != own) descriptors.insert(fd);
  }
  ::closedir(folder);
  return descriptors;
}

inline bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace freshen::testing
