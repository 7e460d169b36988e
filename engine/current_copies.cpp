#include "engine/current_copies.h"

#include <fcntl.h>

#include "services/file_io.h"
#include "services/install_root.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace freshen {
namespace {

// O_NONBLOCK: a pipe planted in a file's place must not stall the run. A copy
// whose status is the one the cache recorded is not read.
std::optional<std::string> HashInstalled(const InstallRoot& root, const std::string& safeName, StatCache* cache,
                                         bool trustCache) {
  auto file = root.OpenFile(safeName, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  const std::optional<FileStamp> stamp = FileStamp::OfOpen(file->get());
  if (!stamp) return std::nullopt;
  if (cache && trustCache) {
    if (auto known = cache->HashOf(safeName, *stamp)) return known;
  }
  auto hash = HashDescriptor(file->get());
  // Learnt only from a file that did not change while it was read.
  if (hash && cache && FileStamp::OfOpen(file->get()) == stamp) cache->Learn(safeName, *stamp, *hash);
  return hash;
}

}  // namespace

CurrentCopyCheck::CurrentCopyCheck(std::string baseDir, std::vector<ListEntry> queue, const std::atomic<bool>& stop,
                                   StatCache* cache, bool trustCache)
    : baseDir_(std::move(baseDir)),
      queue_(std::move(queue)),
      stop_(stop),
      cache_(cache),
      trustCache_(trustCache),
      hashes_(queue_.size()),
      thread_([this] { Work(); }) {}

CurrentCopyCheck::~CurrentCopyCheck() {
  abandoned_.store(true);
  thread_.join();
}

void CurrentCopyCheck::Work() {
  auto root = InstallRoot::Open(baseDir_);
  for (size_t i = 0; i < queue_.size() && !Stopping() && root; ++i) {
    const auto safe = SafeRelativePath(queue_[i].name);
    std::optional<std::string> hash;
    if (safe && !IsReservedName(*safe)) hash = HashInstalled(*root, *safe, cache_, trustCache_);
    std::lock_guard lock(mutex_);
    hashes_[i] = std::move(hash);
    done_ = i + 1;
    checked_.notify_all();
  }
  std::lock_guard lock(mutex_);
  done_ = queue_.size();  // what was left unchecked has no known hash
  checked_.notify_all();
}

std::optional<std::string> CurrentCopyCheck::InstalledHash(size_t index) {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [&] { return done_ > index || done_ == queue_.size(); });
  return index < hashes_.size() ? hashes_[index] : std::nullopt;
}

bool CurrentCopyCheck::IsCurrent(size_t index) {
  const std::optional<std::string> hash = InstalledHash(index);
  return hash && index < queue_.size() && IsSha256Hex(queue_[index].hash) && *hash == queue_[index].hash;
}

}  // namespace freshen
