#include "services/stat_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/release_format.h"
#include "services/sha256.h"

namespace freshen {
namespace {

constexpr std::string_view kFormat = "freshen-stat-cache 1";
constexpr char kTemporarySuffix[] = ".tmp";

int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

template <typename Number>
bool TakeNumber(std::string_view& text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return true;
}

// "<device> <inode> <size> <mtime ns> <ctime ns> <sha256> <name>"
bool ParseEntry(std::string_view line, std::string& name, FileStamp& stamp, std::string& hash) {
  if (!TakeNumber(line, stamp.device) || !TakeNumber(line, stamp.inode) || !TakeNumber(line, stamp.size) ||
      !TakeNumber(line, stamp.modifiedNs) || !TakeNumber(line, stamp.changedNs)) {
    return false;
  }
  if (line.size() < 66 || line[64] != ' ' || !IsSha256Hex(line.substr(0, 64))) return false;
  hash = line.substr(0, 64);
  name = line.substr(65);
  return SafeRelativePath(name) == name;
}

std::string FormatEntry(const std::string& name, const FileStamp& stamp, const std::string& hash) {
  char numbers[128];
  const int length =
      std::snprintf(numbers, sizeof numbers, "%llu %llu %llu %lld %lld ", static_cast<unsigned long long>(stamp.device),
                    static_cast<unsigned long long>(stamp.inode), static_cast<unsigned long long>(stamp.size),
                    static_cast<long long>(stamp.modifiedNs), static_cast<long long>(stamp.changedNs));
  return std::string(numbers, static_cast<size_t>(length)) + hash + ' ' + name + '\n';
}

// The installation folder's identity: a cache copied along with the folder is
// another installation's.
std::string FolderIdentity(const std::string& baseDir) {
  struct stat info {};
  if (::stat(baseDir.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
}

std::string Header(const std::string& identity, std::string_view body) {
  return std::string(kFormat) + ' ' + identity + ' ' + Sha256Hex(body) + '\n';
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
          Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

StatCache::StatCache(const std::string& baseDir) {
  const std::string path = baseDir + kStatCacheName;
  if (const char* why = Read(baseDir, path)) {
    entries_.clear();
    LogInfo(path + " is ignored (" + why + "); installed files are hashed again where needed");
  }
}

const char* StatCache::Read(const std::string& baseDir, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;  // none yet
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  std::string text;
  ssize_t got = 0;
  if (ours) {
    char buffer[1 << 16];
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!ours) return "not a file of this user";
  if (got < 0) return "unreadable";
  const size_t headerEnd = text.find('\n');
  if (headerEnd == std::string::npos) return "damaged";
  const std::string_view body = std::string_view(text).substr(headerEnd + 1);
  if (text.compare(0, headerEnd + 1, Header(FolderIdentity(baseDir), body)) != 0) {
    return "damaged, or another installation's";
  }
  for (std::string_view rest = body; !rest.empty();) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return "damaged";
    std::string name;
    Entry entry;
    if (!ParseEntry(rest.substr(0, end), name, entry.stamp, entry.hash)) return "damaged";
    entries_[std::move(name)] = std::move(entry);
    rest.remove_prefix(end + 1);
  }
  writtenNs_ = Nanoseconds(info.st_mtim);
  return nullptr;
}

bool StatCache::Trusted(const Entry& entry) const {
  return entry.stamp.modifiedNs < writtenNs_ && entry.stamp.changedNs < writtenNs_;
}

std::optional<std::string> StatCache::HashOf(const std::string& safeName, const FileStamp& stamp) const {
  const auto found = entries_.find(safeName);
  if (found == entries_.end() || found->second.stamp != stamp || !Trusted(found->second)) return std::nullopt;
  return found->second.hash;
}

void StatCache::Learn(const std::string& safeName, const FileStamp& stamp, const std::string& hash) {
  std::lock_guard lock(learnedMutex_);
  learned_[safeName] = {stamp, hash};
}

Status StatCache::Save(const std::string& baseDir, const KeyValueMap& list, const std::set<std::string>& placed) {
  std::string body;
  {
    std::lock_guard lock(learnedMutex_);
    for (const auto& [name, hash] : list) {
      const auto safe = SafeRelativePath(name);
      if (!safe || IsReservedName(*safe)) continue;
      if (placed.contains(*safe)) {
        struct stat info {};
        if (IsSha256Hex(hash) && ::lstat((baseDir + *safe).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
          body += FormatEntry(*safe, FileStamp::Of(info), hash);
        }
      } else if (const auto learned = learned_.find(*safe); learned != learned_.end()) {
        body += FormatEntry(*safe, learned->second.stamp, learned->second.hash);
      } else if (const auto known = entries_.find(*safe); known != entries_.end() && Trusted(known->second)) {
        body += FormatEntry(*safe, known->second.stamp, known->second.hash);
      }
    }
  }
  const std::string text = Header(FolderIdentity(baseDir), body) + body;
  const std::string path = baseDir + kStatCacheName;
  const std::string temporary = path + kTemporarySuffix;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Fail("cannot write " + temporary);
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t got = ::write(fd, text.data() + done, text.size() - done);
    written = got > 0;
    if (written) done += static_cast<size_t>(got);
  }
  written = ::close(fd) == 0 && written;
  // No sync: a cache lost or torn by a power cut fails its hash and is rebuilt.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Status::Fail("cannot write " + path);
  }
  return Status::Ok();
}

}  // namespace freshen
