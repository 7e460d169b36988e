#pragma once
// What the installation's lock asks of the system: install_lock.cpp on Linux
// (flock), install_lock_windows.cpp on Windows (LockFileEx). `fd` is the open
// lock file.

#include <string>

namespace freshen::install_lock_system {

enum class Attempt { kLocked, kHeld, kFailed };

// Takes the exclusive lock without waiting; kFailed with the cause in `error`.
Attempt TryLock(int fd, std::string& error);

// Whether another holder has the exclusive lock now; takes nothing that outlives the call.
bool HeldByAnother(int fd);

// This process's pid, the lock file's whole content, for the message a waiting run shows.
void WritePid(int fd);

}  // namespace freshen::install_lock_system
