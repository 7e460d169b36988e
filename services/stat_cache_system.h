#pragma once
// What the stat cache asks of the system: stat_cache.cpp on Linux,
// stat_cache_windows.cpp on Windows. Paths are UTF-8.

#include <cstdint>
#include <optional>
#include <string>

#include "services/stat_cache.h"
#include "services/status.h"

namespace freshen::stat_cache_system {

// The folder's identity ("<device>:<inode>"), "" when it cannot be had.
std::string FolderIdentity(const std::string& folder);

// The status of the regular file at `path`, a link not followed; none for
// anything else or when it cannot be had.
std::optional<FileStamp> StampAt(const std::string& path);

struct CacheFile {
  bool present = false;
  const char* refused = nullptr;  // why its text cannot be used
  std::string text;
  int64_t writtenNs = 0;  // its last modification
};
// The cache file at `path`, read only when it is a regular file of this user.
CacheFile ReadCacheFile(const std::string& path);

// Writes `text` to `temporary`, then renames it to `path`; the failure (nothing
// left at `temporary`) names the file. No sync: a cache lost or torn by a power
// cut fails its hash and is rebuilt.
Status WriteReplacing(const std::string& path, const std::string& temporary, const std::string& text);

}  // namespace freshen::stat_cache_system
