#pragma once
// The verified hashes of installed copies, kept between runs with each file's
// status (device, inode, size, modification and change times in nanoseconds;
// on Windows the volume serial number and the file index stand for device and
// inode, and the last-write time for the modification time), so that a run
// need not read an unchanged file again to know its hash. A file whose status
// differs from the recorded one is hashed again.
//
// A file changed within the time stamp's granularity of the moment it was
// recorded keeps its recorded times: an entry whose times are not older than
// the cache's own write time (the cache file's modification time) is never
// trusted, and not carried into the next cache.
//
// The cache is the client's own bookkeeping in the installation, under a
// reserved name, written to a temporary name and renamed. It carries a hash of
// its entries and the installation folder's identity: a damaged or truncated
// cache, one copied from another installation, or one owned by another user is
// ignored as a whole and rebuilt. Nothing relies on it being there.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "services/key_value_file.h"
#include "services/status.h"

namespace freshen {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  // The status of the open file `fd`; none when it is no regular file or its
  // status cannot be had.
  static std::optional<FileStamp> OfOpen(int fd);
  bool operator==(const FileStamp&) const = default;
};

class StatCache {
 public:
  StatCache() = default;
  // The cache of the installation at `baseDir` (ending with "/"); empty when
  // there is none or it cannot be trusted (logged).
  explicit StatCache(const std::string& baseDir);
  StatCache(const StatCache&) = delete;
  StatCache& operator=(const StatCache&) = delete;

  // The verified hash of `safeName` when its status is `stamp` and was recorded
  // safely before the cache was written. Any thread, beside Learn().
  std::optional<std::string> HashOf(const std::string& safeName, const FileStamp& stamp) const;
  // A hash this run computed from a file whose status was `stamp` throughout.
  // Any thread.
  void Learn(const std::string& safeName, const FileStamp& stamp, const std::string& hash);

  // Writes the cache for the installed `list` (names as listed, values their
  // hashes): the files named in `placed` (safe names) by their current status
  // and listed hash, then what this run learned, then trusted entries of the
  // loaded cache. Names no longer listed are dropped.
  Status Save(const std::string& baseDir, const KeyValueMap& list, const std::set<std::string>& placed);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    FileStamp stamp;
    std::string hash;
  };
  bool Trusted(const Entry& entry) const;
  // Fills the entries; the reason the cache cannot be trusted, or null.
  const char* Read(const std::string& baseDir, const std::string& path);

  std::unordered_map<std::string, Entry> entries_;
  int64_t writtenNs_ = 0;
  std::mutex learnedMutex_;
  std::unordered_map<std::string, Entry> learned_;
};

}  // namespace freshen
