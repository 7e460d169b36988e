// The installation's lock on both systems; the lock calls themselves are in
// install_lock_system.h.
#include <fcntl.h>

#include <thread>

#include "services/file_io.h"
#include "services/install_lock.h"
#include "services/install_lock_system.h"
#include "services/release_format.h"

namespace freshen {
namespace {

// How often Acquire tries the lock again while another run holds it, until the deadline.
constexpr std::chrono::milliseconds kPollInterval{25};

// The holder's pid as it wrote it; empty when it cannot be told.
std::string HolderPid(int fd) {
  char text[32] = {};
  // Reads from offset 0 without moving the descriptor's position, and at most 31 bytes; an empty
  // file gives 0, and then no pid.
  const long long got = ReadAt(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string pid(text, static_cast<size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
  // After trimming, anything but digits gives no pid, and the message then leaves the pid out;
  // "4821\n" gives "4821".
  for (const char c : pid) {
    if (c < '0' || c > '9') return {};
  }
  return pid;
}

std::string HeldMessage(int fd, const std::string& path) {
  const std::string pid = HolderPid(fd);
  return "another freshen run" + (pid.empty() ? std::string() : " (pid " + pid + ")") + " is updating " + path;
}

}  // namespace

Result<InstallLock> InstallLock::Acquire(const std::string& baseDir, std::chrono::milliseconds wait) {
  auto root = InstallRoot::Open(baseDir, true);
  if (!root) return root.status();
  // Opened through InstallRoot, so a link at the lock file's name is refused instead of followed;
  // the file is made when missing and is kept afterwards.
  auto file = root->OpenFile(kLockFileName, O_RDWR | O_CREAT, 0644);
  if (!file) return Status::Fail("cannot lock the installation: " + file.cause());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string error;
  for (;;) {
    // Polls without blocking: kHeld sleeps for kPollInterval and tries again until the deadline. A
    // wait of zero makes exactly one attempt.
    const install_lock_system::Attempt attempt = install_lock_system::TryLock(file->get(), error);
    if (attempt == install_lock_system::Attempt::kLocked) break;
    if (attempt == install_lock_system::Attempt::kFailed) {
      return Status::Fail("cannot lock the installation " + root->path() + ": " + error);
    }
    // The holder's pid is read only when giving up, for the message.
    if (std::chrono::steady_clock::now() >= deadline) return Status::Fail(HeldMessage(file->get(), root->path()));
    std::this_thread::sleep_for(kPollInterval);
  }
  // Only for the message a waiting run shows; nothing relies on it.
  install_lock_system::WritePid(file->get());
  return InstallLock(std::move(*file));
}

std::optional<std::string> InstallLock::HeldByAnother(const std::string& baseDir) {
  auto root = InstallRoot::Open(baseDir);
  if (!root) return std::nullopt;
  // Opened read-only and without O_CREAT, so a missing lock file means nobody holds the lock, and
  // the look writes nothing.
  auto file = root->OpenFile(kLockFileName, O_RDONLY);
  if (!file) return std::nullopt;
  if (install_lock_system::HeldByAnother(file->get())) return HeldMessage(file->get(), root->path());
  return std::nullopt;
}

}  // namespace freshen
