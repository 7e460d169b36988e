// InstallLock on Windows: LockFileEx on the lock file. Windows locks are
// mandatory for the bytes they cover, so the lock sits on one byte far beyond
// the end of the file and the holder's pid, at its start, stays readable for the
// message a waiting run shows. The lock goes with the handle, however the
// holder ends; the handle is not inherited by a started program.

#include <windows.h>

#include <io.h>
#include <process.h>

#include "services/install_lock_system.h"
#include "services/wide_path.h"

namespace freshen::install_lock_system {
namespace {

constexpr DWORD kLockOffsetHigh = 0x7fffffff;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Attempt TryLock(int fd, std::string& error) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return Attempt::kLocked;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Attempt::kHeld;
  error = SystemErrorText(code);
  return Attempt::kFailed;
}

bool HeldByAnother(int fd) {
  // A shared lock on the same byte conflicts with a run's exclusive one and with nothing else.
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(HandleOf(fd), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::UnlockFileEx(HandleOf(fd), 0, 1, 0, &at);
    return false;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION;
}

void WritePid(int fd) {
  const std::string pid = std::to_string(::_getpid()) + "\n";
  OVERLAPPED start{};
  DWORD put = 0;
  if (::_chsize_s(fd, 0) == 0) ::WriteFile(HandleOf(fd), pid.data(), static_cast<DWORD>(pid.size()), &put, &start);
}

}  // namespace freshen::install_lock_system
