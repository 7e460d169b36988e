// The stat cache's system calls on Linux (stat_cache_system.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/stat_cache.h"
#include "services/stat_cache_system.h"

namespace freshen {
namespace {

// Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2'000'000'005, and the product fits in
// int64_t.
int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// These five fields are what the cache records and compares, all of them at once.
FileStamp StampOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
          Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

}  // namespace

std::optional<FileStamp> FileStamp::OfOpen(int fd) {
  struct stat info {};
  // fstat reads the file this descriptor holds, even when the name now leads to another file.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return StampOf(info);
}

namespace stat_cache_system {

std::string FolderIdentity(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
}

std::optional<FileStamp> StampAt(const std::string& path) {
  struct stat info {};
  // lstat reports a link as itself, which fails S_ISREG, so a link at the path yields none.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return StampOf(info);
}

CacheFile ReadCacheFile(const std::string& path) {
  CacheFile file;
  // O_NOFOLLOW makes open fail on a link, so a link here reads as no cache at all.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return file;
  file.present = true;
  struct stat info {};
  // Type and owner are checked on the opened descriptor, against the effective user id.
  const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  // got outlives the loop: 0 means the read reached the end, and a negative value means it failed.
  ssize_t got = 0;
  if (ours) {
    char buffer[1 << 16];
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) file.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!ours) {
    file.refused = "not a file of this user";
  } else if (got < 0) {
    file.refused = "unreadable";
  }
  // Set even when refused; Read does not use it then, and it is 0 when fstat failed.
  file.writtenNs = Nanoseconds(info.st_mtim);
  return file;
}

Status WriteReplacing(const std::string& path, const std::string& temporary, const std::string& text) {
  // O_TRUNC empties a leftover from a run that stopped, and O_NOFOLLOW refuses a link at the
  // temporary name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Fail("cannot write " + temporary);
  bool written = true;
  // write may take only part of the text, so this loops; a return of 0 or -1 ends the loop as a
  // failure.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t got = ::write(fd, text.data() + done, text.size() - done);
    written = got > 0;
    if (written) done += static_cast<size_t>(got);
  }
  // A failure at close also counts, and the close comes before the rename.
  written = ::close(fd) == 0 && written;
  // rename swaps the whole file in, and on any failure the temporary name is removed.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Status::Fail("cannot write " + path);
  }
  return Status::Ok();
}

}  // namespace stat_cache_system
}  // namespace freshen
