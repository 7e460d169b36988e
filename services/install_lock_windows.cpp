// InstallLock on Windows: LockFileEx on the lock file. Windows locks are
// mandatory for the bytes they cover, so the lock sits on one byte far beyond
// the end of the file and the holder's pid, at its start, stays readable for the
// message a waiting run shows. The lock goes with the handle, however the
// holder ends; the handle is not inherited by a started program.

#include <windows.h>

#include <io.h>
#include <process.h>

#include <thread>

#include "services/file_io.h"
#include "services/install_lock.h"
#include "services/release_format.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

constexpr std::chrono::milliseconds kPollInterval{25};
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

std::string HolderPid(HANDLE file) {
  char text[32] = {};
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(file, text, sizeof text - 1, &got, &at) || got == 0) return {};
  std::string pid(text, got);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
  for (const char c : pid) {
    if (c < '0' || c > '9') return {};
  }
  return pid;
}

std::string HeldMessage(HANDLE file, const std::string& path) {
  const std::string pid = HolderPid(file);
  return "another freshen run" + (pid.empty() ? std::string() : " (pid " + pid + ")") + " is updating " + path;
}

}  // namespace

Result<InstallLock> InstallLock::Acquire(const std::string& baseDir, std::chrono::milliseconds wait) {
  auto root = InstallRoot::Open(baseDir, true);
  if (!root) return root.status();
  auto file = root->OpenFile(kLockFileName, O_RDWR | O_CREAT, 0644);
  if (!file) return Status::Fail("cannot lock the installation: " + file.cause());
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file->get()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return Status::Fail("cannot lock the installation " + root->path() + ": " + SystemErrorText(error));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Status::Fail(HeldMessage(handle, root->path()));
    std::this_thread::sleep_for(kPollInterval);
  }
  // Only for the message a waiting run shows; nothing relies on it.
  const std::string pid = std::to_string(::_getpid()) + "\n";
  OVERLAPPED start{};
  DWORD put = 0;
  if (::_chsize_s(file->get(), 0) == 0) ::WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &put, &start);
  return InstallLock(std::move(*file));
}

std::optional<std::string> InstallLock::HeldByAnother(const std::string& baseDir) {
  auto root = InstallRoot::Open(baseDir);
  if (!root) return std::nullopt;
  auto file = root->OpenFile(kLockFileName, O_RDONLY);
  if (!file) return std::nullopt;
  // A shared lock on the same byte conflicts with a run's exclusive one and with nothing else.
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file->get()));
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::UnlockFileEx(handle, 0, 1, 0, &at);
    return std::nullopt;
  }
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return HeldMessage(handle, root->path());
  return std::nullopt;
}

}  // namespace freshen
