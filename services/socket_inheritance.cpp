#include "services/socket_inheritance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace freshen {

// Sockets for connections are created close-on-exec, so that a program started
// while a connection is open (or kept for reuse) does not inherit it.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

DescriptorSnapshot OpenDescriptors() {
  DescriptorSnapshot descriptors;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return descriptors;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] != '.' && fd != own && ::fstat(fd, &info) == 0) descriptors[fd] = info.st_ino;
  }
  ::closedir(folder);
  return descriptors;
}

// The multi handle behind curl_easy_perform, made on the first transfer and kept
// with the easy handle, holds a socket pair for wake-ups that libcurl opens
// without close-on-exec. Local sockets that appeared during a transfer and lack
// the flag get it.
void MarkNewLocalSocketsCloseOnExec(const DescriptorSnapshot& before) {
  for (const auto& [fd, inode] : OpenDescriptors()) {
    const auto known = before.find(fd);
    if (fd <= 2 || (known != before.end() && known->second == inode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace freshen
