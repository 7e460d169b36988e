#pragma once
// What the installed copies of queued files hold now: their SHA-256, read from
// the bytes (never taken from the installed list), so that a copy that already
// has its listed hash is not fetched and a patch is only ever applied to the
// version it was made from. Each copy is opened through the installation root:
// a link in its place is not followed and counts as no copy. The hashing runs
// on a thread of its own, a step ahead of the downloads: reading the old files
// overlaps the transfers instead of adding to them.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/release_format.h"

namespace freshen {

class CurrentCopyCheck {
 public:
  // Starts on `queue` at once; `stop` ends the work early.
  CurrentCopyCheck(std::string baseDir, std::vector<ListEntry> queue, const std::atomic<bool>& stop);
  ~CurrentCopyCheck();
  CurrentCopyCheck(const CurrentCopyCheck&) = delete;
  CurrentCopyCheck& operator=(const CurrentCopyCheck&) = delete;

  // Waits for entry `index` of the queue; false once the work was stopped.
  bool IsCurrent(size_t index);
  // Waits for entry `index`: the installed copy's hash; nothing when there is no
  // regular file, it cannot be read, or the work was stopped first.
  std::optional<std::string> InstalledHash(size_t index);

 private:
  void Work();
  bool Stopping() const { return stop_.load() || abandoned_.load(); }

  const std::string baseDir_;
  const std::vector<ListEntry> queue_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  std::condition_variable checked_;
  size_t done_ = 0;
  std::vector<std::optional<std::string>> hashes_;
  std::thread thread_;  // last: it starts once everything it reads is built
};

}  // namespace freshen
