#include "services/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "services/release_format.h"

namespace freshen {
namespace {

constexpr std::chrono::milliseconds kPollInterval{25};

// The holder's pid as it wrote it; empty when it cannot be told.
std::string HolderPid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string pid(text, static_cast<size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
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
  auto file = root->OpenFile(kLockFileName, O_RDWR | O_CREAT, 0644);
  if (!file) return Status::Fail("cannot lock the installation: " + file.cause());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return Status::Fail("cannot lock the installation " + root->path() + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Status::Fail(HeldMessage(file->get(), root->path()));
    std::this_thread::sleep_for(kPollInterval);
  }
  // Only for the message a waiting run shows; nothing relies on it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file->get(), 0) == 0) {
    [[maybe_unused]] const ssize_t put = ::pwrite(file->get(), pid.data(), pid.size(), 0);
  }
  return InstallLock(std::move(*file));
}

std::optional<std::string> InstallLock::HeldByAnother(const std::string& baseDir) {
  auto root = InstallRoot::Open(baseDir);
  if (!root) return std::nullopt;
  auto file = root->OpenFile(kLockFileName, O_RDONLY);
  if (!file) return std::nullopt;
  // A shared lock conflicts with a run's exclusive one and with nothing else.
  int locked = 0;
  while ((locked = ::flock(file->get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno == EWOULDBLOCK) return HeldMessage(file->get(), root->path());
  return std::nullopt;  // closing the descriptor lets the shared lock go
}

}  // namespace freshen
