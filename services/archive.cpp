#include "services/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "services/install.h"
#include "services/paths.h"
#include "services/utf8_locale.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// A link target, taken from the link's own folder, must stay inside the destination.
bool LinkStaysInside(const std::string& linkName, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  fs::path resolved = fs::path("root") / ParentOf(linkName) / target;
  resolved = resolved.lexically_normal();
  const auto first = resolved.begin();
  return first != resolved.end() && *first == "root";
}

Status WriteEntryData(archive* reader, const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Status::Fail("cannot write " + path);
  const void* block;
  size_t size;
  la_int64_t offset;
  la_int64_t written = 0;
  int r;
  while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
    // Sparse entries report gaps through the offset.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) break;
    const char* data = static_cast<const char*>(block);
    size_t left = size;
    while (left > 0) {
      const ssize_t put = ::write(fd, data, left);
      if (put < 0) {
        ::close(fd);
        return Status::Fail("cannot write " + path);
      }
      data += put;
      left -= static_cast<size_t>(put);
    }
    written = offset + static_cast<la_int64_t>(size);
  }
  if (r == ARCHIVE_EOF && ::ftruncate(fd, written) != 0) r = ARCHIVE_FATAL;
  if (::close(fd) != 0 || r != ARCHIVE_EOF) {
    return Status::Fail(std::string("damaged archive: ") +
                        (archive_error_string(reader) ? archive_error_string(reader) : "read error"));
  }
  return Status::Ok();
}

Status ExtractToScratch(archive* reader, const std::string& scratch, std::map<std::string, std::string>& files) {
  std::set<std::string> links;
  archive_entry* entry;
  int r;
  size_t counter = 0;
  while ((r = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    const char* rawName = archive_entry_pathname(entry);
    std::string raw = rawName ? rawName : "";
    const bool isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
    if (isDirectory) {
      while (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) raw.pop_back();
    }
    const auto name = SafeRelativePath(raw);
    if (!name) return Status::Fail("refused archive entry \"" + raw + "\": it would land outside the installation");
    if (archive_entry_hardlink(entry))
      return Status::Fail("refused archive entry \"" + raw + "\": hard links are not installed");
    if (isDirectory) continue;  // folders are made for the files they hold

    // Scratch files get flat names, so no entry can steer where another is written.
    const std::string scratchPath = scratch + std::to_string(counter++);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        if (Status written = WriteEntryData(reader, scratchPath, mode); !written) return written;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !LinkStaysInside(*name, target)) {
          return Status::Fail("refused archive entry \"" + raw + "\": its link leads outside the installation");
        }
        std::error_code ec;
        fs::create_symlink(target, scratchPath, ec);
        if (ec) return Status::Fail("cannot make link " + scratchPath + ": " + ec.message());
        links.insert(*name);
        break;
      }
      default: return Status::Fail("refused archive entry \"" + raw + "\": not a file, folder or link");
    }
    files[*name] = scratchPath;
  }
  if (r != ARCHIVE_EOF) {
    return Status::Fail(std::string("damaged archive: ") +
                        (archive_error_string(reader) ? archive_error_string(reader) : "read error"));
  }
  // Checked once all names are known: a link may come before or after the entries below it.
  for (const std::string& link : links) {
    const auto below = files.lower_bound(link + "/");
    if (below != files.end() && below->first.rfind(link + "/", 0) == 0) {
      return Status::Fail("refused archive entry \"" + below->first + "\": it passes through the link " + link);
    }
  }
  return Status::Ok();
}

}  // namespace

Status UnpackArchive(const std::string& archivePath, const std::string& destination, const std::string& scratchDir) {
  const std::string scratch = scratchDir.back() == '/' ? scratchDir : scratchDir + "/";
  const Utf8ThreadLocale utf8;  // names flagged as UTF-8 arrive as their bytes
  ArchiveReader reader(archive_read_new());
  archive_read_support_format_all(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Status::Fail("cannot open archive " + archivePath + ": " +
                        (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error"));
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (Status made = EnsureDirectory(scratch); !made) return made;

  std::map<std::string, std::string> files;  // name -> scratch path; a later entry replaces an earlier one
  Status status = ExtractToScratch(reader.get(), scratch, files);
  if (status) {
    std::vector<Placement> placements;
    placements.reserve(files.size());
    for (const auto& [name, path] : files) placements.push_back({path, name});
    status = InstallTogether(placements, destination);
  }
  fs::remove_all(scratch, ec);
  return status;
}

}  // namespace freshen
