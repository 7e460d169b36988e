#include "engine/current_copies.h"

#include "services/paths.h"
#include "services/sha256.h"

namespace freshen {

CurrentCopyCheck::CurrentCopyCheck(std::string baseDir, std::vector<ListEntry> queue, const std::atomic<bool>& stop)
    : baseDir_(std::move(baseDir)),
      queue_(std::move(queue)),
      stop_(stop),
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
    const bool current = safe && !IsReservedName(*safe) && IsSha256Hex(value) && HashFile(baseDir_ + *safe) == value;
    std::lock_guard lock(mutex_);
    current_[i] = current;
    done_ = i + 1;
    checked_.notify_all();
  }
  std::lock_guard lock(mutex_);
  done_ = queue_.size();  // what was left unchecked counts as not current
  checked_.notify_all();
}

bool CurrentCopyCheck::IsCurrent(size_t index) {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [&] { return done_ > index || done_ == queue_.size(); });
  return index < current_.size() && current_[index];
}

}  // namespace freshen
