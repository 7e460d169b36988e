#pragma once
// Holds an installation's lock as another freshen run would: flock(LOCK_EX) on
// `<installation>/freshen-lock`, the way services/install_lock.cpp takes it,
// until the object goes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace freshen::testing {

class HeldLock {
 public:
  // `installation` ends with "/"; the folder must exist.
  explicit HeldLock(const std::string& installation)
      : fd_(::open((installation + "freshen-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace freshen::testing
