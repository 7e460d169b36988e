#pragma once
// One writer per installation: an advisory lock (flock) on the file
// `<installation>/freshen-lock`, which freshen makes and never removes. flock
// locks belong to an open file description, so two runs conflict whether they
// are two processes or two opens in one; the lock goes when its holder ends,
// however it ends. The descriptor is close-on-exec: a program started by exec
// does not inherit the lock.

#include <chrono>
#include <optional>
#include <string>

#include "services/install_root.h"
#include "services/result.h"

namespace freshen {

inline constexpr std::chrono::milliseconds kDefaultLockWait{2000};

class InstallLock {
 public:
  // Takes the lock of the installation at `baseDir` (made when missing), waiting
  // up to `wait` for another run to let go. Fails then with "another freshen run
  // (pid N) is updating <dir>". The lock file is opened without following a link.
  static Result<InstallLock> Acquire(const std::string& baseDir, std::chrono::milliseconds wait = kDefaultLockWait);

  // Whether another run holds the lock right now, as Acquire's message says it;
  // nothing when nobody does or the installation has no lock file. Writes
  // nothing and takes nothing: for a look that must leave the installation be.
  static std::optional<std::string> HeldByAnother(const std::string& baseDir);

  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&&) = default;
  ~InstallLock() = default;  // closing the descriptor lets go

  // Lets go before the object goes (before handing over to the program).
  void Release() { fd_.Reset(); }
  bool held() const { return fd_.valid(); }

 private:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace freshen
