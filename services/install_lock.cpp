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
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string pid = HolderPid(file->get());
      return Status::Fail("another freshen run" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
                          " is updating " + root->path());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Only for the message a waiting run shows; nothing relies on it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file->get(), 0) == 0) {
    [[maybe_unused]] const ssize_t put = ::pwrite(file->get(), pid.data(), pid.size(), 0);
  }
  return InstallLock(std::move(*file));
}

}  // namespace freshen
