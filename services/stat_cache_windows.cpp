#include "services/stat_cache.h"

namespace freshen {

// The cache does nothing on Windows, and every installed copy is hashed as
// before it came. The C runtime's stat there has no file index (st_ino is 0)
// and no change time (st_ctime is the creation time), so its status cannot
// tell an unchanged file from a replaced one; a cache on the handle's file
// index and times is still to be written.
FileStamp FileStamp::Of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
          int64_t{info.st_mtime} * 1'000'000'000, int64_t{info.st_ctime} * 1'000'000'000};
}

StatCache::StatCache(const std::string&) {}

std::optional<std::string> StatCache::HashOf(const std::string&, const FileStamp&) const { return std::nullopt; }

void StatCache::Learn(const std::string&, const FileStamp&, const std::string&) {}

Status StatCache::Save(const std::string&, const KeyValueMap&, const std::set<std::string>&) { return Status::Ok(); }

}  // namespace freshen
