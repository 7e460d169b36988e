// The stat cache's format, trust rule and merge, the same on every system;
// the system calls are in stat_cache_system.h.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/sha256.h"
#include "services/stat_cache.h"
#include "services/stat_cache_system.h"

namespace freshen {
namespace {

// First word of the header: if it changes, no older cache matches and each is rebuilt.
constexpr std::string_view kFormat = "freshen-stat-cache 1";
constexpr char kTemporarySuffix[] = ".tmp";

// Reads one number that must be followed by a space and takes both: "12 34" gives 12 and leaves
// "34". A number at the end of the text, or a "-" read into an unsigned type, fails.
template <typename Number>
bool TakeNumber(std::string_view& text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return true;
}

// "<device> <inode> <size> <mtime ns> <ctime ns> <sha256> <name>"
bool ParseEntry(std::string_view line, std::string& name, FileStamp& stamp, std::string& hash) {
  // The five numbers must come in the order FormatEntry writes them.
  if (!TakeNumber(line, stamp.device) || !TakeNumber(line, stamp.inode) || !TakeNumber(line, stamp.size) ||
      !TakeNumber(line, stamp.modifiedNs) || !TakeNumber(line, stamp.changedNs)) {
    return false;
  }
  // 66 is 64 hex digits, one space and at least one character of name.
  if (line.size() < 66 || line[64] != ' ' || !IsSha256Hex(line.substr(0, 64))) return false;
  hash = line.substr(0, 64);
  name = line.substr(65);
  // Only a name that SafeRelativePath gives back unchanged is accepted, so the cache holds names
  // in the form Save writes.
  return SafeRelativePath(name) == name;
}

std::string FormatEntry(const std::string& name, const FileStamp& stamp, const std::string& hash) {
  char numbers[128];
  // Five numbers of at most 20 digits each, a sign and five spaces fit in 128 characters; length
  // leaves out the terminating zero.
  const int length =
      std::snprintf(numbers, sizeof numbers, "%llu %llu %llu %lld %lld ", static_cast<unsigned long long>(stamp.device),
                    static_cast<unsigned long long>(stamp.inode), static_cast<unsigned long long>(stamp.size),
                    static_cast<long long>(stamp.modifiedNs), static_cast<long long>(stamp.changedNs));
  return std::string(numbers, static_cast<size_t>(length)) + hash + ' ' + name + '\n';
}

// The installation folder's identity is in the header: a cache copied along
// with the folder is another installation's.
std::string Header(const std::string& baseDir, std::string_view body) {
  // Any change to the body, or the same text under another folder, gives a different header.
  return std::string(kFormat) + ' ' + stat_cache_system::FolderIdentity(baseDir) + ' ' + Sha256Hex(body) + '\n';
}

}  // namespace

StatCache::StatCache(const std::string& baseDir) {
  const std::string path = baseDir + kStatCacheName;
  // A damage found partway through leaves some entries filled, so they are dropped here.
  if (const char* why = Read(baseDir, path)) {
    entries_.clear();
    LogInfo(path + " is ignored (" + why + "); installed files are hashed again where needed");
  }
}

const char* StatCache::Read(const std::string& baseDir, const std::string& path) {
  const stat_cache_system::CacheFile file = stat_cache_system::ReadCacheFile(path);
  // A missing cache is no failure and is not logged.
  if (!file.present) return nullptr;  // none yet
  if (file.refused) return file.refused;
  const std::string& text = file.text;
  const size_t headerEnd = text.find('\n');
  if (headerEnd == std::string::npos) return "damaged";
  const std::string_view body = std::string_view(text).substr(headerEnd + 1);
  // The header is built again from the body and compared with the stored first line, line break
  // included.
  if (text.compare(0, headerEnd + 1, Header(baseDir, body)) != 0) return "damaged, or another installation's";
  // Every line must end in a line break, so a truncated last line reads as damaged.
  for (std::string_view rest = body; !rest.empty();) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return "damaged";
    std::string name;
    Entry entry;
    if (!ParseEntry(rest.substr(0, end), name, entry.stamp, entry.hash)) return "damaged";
    // When a name appears twice, its later line wins.
    entries_[std::move(name)] = std::move(entry);
    rest.remove_prefix(end + 1);
  }
  // Set only once every line has parsed, so a refused cache leaves it at 0 and trusts nothing.
  writtenNs_ = file.writtenNs;
  return nullptr;
}

bool StatCache::Trusted(const Entry& entry) const {
  // Both times must be strictly older. With the cache written at 1000 ns, an entry with times 999
  // and 999 is trusted; a time of 1000 is not, because a change in that same tick would leave the
  // times unchanged.
  return entry.stamp.modifiedNs < writtenNs_ && entry.stamp.changedNs < writtenNs_;
}

std::optional<std::string> StatCache::HashOf(const std::string& safeName, const FileStamp& stamp) const {
  const auto found = entries_.find(safeName);
  // All five status fields must match; any difference means the file is hashed again.
  if (found == entries_.end() || found->second.stamp != stamp || !Trusted(found->second)) return std::nullopt;
  return found->second.hash;
}

void StatCache::Learn(const std::string& safeName, const FileStamp& stamp, const std::string& hash) {
  // Learn may run on many threads at once; HashOf reads only entries_, so it needs no lock.
  std::lock_guard lock(learnedMutex_);
  learned_[safeName] = {stamp, hash};
}

Status StatCache::Save(const std::string& baseDir, const KeyValueMap& list, const std::set<std::string>& placed) {
  std::string body;
  {
    // The lock covers every read of learned_ during the merge.
    std::lock_guard lock(learnedMutex_);
    for (const auto& [name, hash] : list) {
      const auto safe = SafeRelativePath(name);
      // Names SafeRelativePath refuses, and reserved names, are never recorded.
      if (!safe || IsReservedName(*safe)) continue;
      if (placed.contains(*safe)) {
        // A placed file is recorded with its listed hash and a status taken now; if the hash is
        // not valid hex, or the file is gone or not regular, it is left out.
        if (!IsSha256Hex(hash)) continue;
        if (const auto stamp = stat_cache_system::StampAt(baseDir + *safe)) body += FormatEntry(*safe, *stamp, hash);
      } else if (const auto learned = learned_.find(*safe); learned != learned_.end()) {
        body += FormatEntry(*safe, learned->second.stamp, learned->second.hash);
      } else if (const auto known = entries_.find(*safe); known != entries_.end() && Trusted(known->second)) {
        body += FormatEntry(*safe, known->second.stamp, known->second.hash);
      }
    }
  }
  const std::string path = baseDir + kStatCacheName;
  // Header and body go into one file, written under the temporary name and then renamed.
  return stat_cache_system::WriteReplacing(path, path + kTemporarySuffix, Header(baseDir, body) + body);
}

}  // namespace freshen
