#include "engine/current_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "services/paths.h"
#include "services/sha256.h"

namespace freshen {

CurrentCopyCheck::CurrentCopyCheck(std::string baseDir, std::vector<ListEntry> queue, const std::atomic<bool>& stop,
                                   StatCache* cache, bool trustCache)
    : baseDir_(std::move(baseDir)),
      queue_(std::move(queue)),
      stop_(stop),
      cache_(cache),
      trustCache_(trustCache),
      current_(queue_.size(), 0),
      thread_([this] { Work(); }) {}

CurrentCopyCheck::~CurrentCopyCheck() {
  abandoned_.store(true);
  thread_.join();
}

void CurrentCopyCheck::Work() {
  for (size_t i = 0; i < queue_.size() && !Stopping(); ++i) {
    const auto& [name, value] = queue_[i];
    const auto safe = SafeRelativePath(name);
    const bool current = safe && !IsReservedName(*safe) && IsSha256Hex(value) && HasHash(*safe, value);
    std::lock_guard lock(mutex_);
    current_[i] = current;
    done_ = i + 1;
    checked_.notify_all();
  }
  std::lock_guard lock(mutex_);
  done_ = queue_.size();  // what was left unchecked counts as not current
  checked_.notify_all();
}

bool CurrentCopyCheck::HasHash(const std::string& safeName, const std::string& hash) {
  const int fd = ::open((baseDir_ + safeName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat before {};
  std::optional<std::string> actual;
  if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
    const FileStamp stamp = FileStamp::Of(before);
    if (cache_ && trustCache_) actual = cache_->HashOf(safeName, stamp);
    if (!actual) {
      actual = HashDescriptor(fd);
      struct stat after {};
      // Learnt only from a file that did not change while it was read.
      if (actual && cache_ && ::fstat(fd, &after) == 0 && FileStamp::Of(after) == stamp) {
        cache_->Learn(safeName, stamp, *actual);
      }
    }
  }
  ::close(fd);
  return actual == hash;
}

bool CurrentCopyCheck::IsCurrent(size_t index) {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [&] { return done_ > index || done_ == queue_.size(); });
  return index < current_.size() && current_[index];
}

}  // namespace freshen
