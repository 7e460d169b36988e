/*
 * Writes a release as one deflate-compressed zip through libarchive, with UTF-8 names.
 * WritePackage opens the output descriptor itself, hands it to the archive writer, and adds each
 * listed file in order through AddFile, which writes a link entry or streams a regular file's
 * bytes. The first error stops the package. The closing step always frees the writer before
 * closing the descriptor, and keeps the first error seen.
 */
#include "tools/package_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "services/archive_names.h"
#include "services/file_io.h"
#include "services/utf8_locale.h"

namespace freshen {
namespace {

// Deleters that let unique_ptr free the libarchive writer and entries on every return path.
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string ArchiveError(archive* writer) {
  const char* text = archive_error_string(writer);
  return text ? text : "unknown error";
}

Status AddLink(archive* writer, const ReleaseFile& file) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  SetEntryPathname(entry.get(), file.name);
  archive_entry_set_filetype(entry.get(), AE_IFLNK);
  // A link entry carries full permissions and no data, only its target.
  archive_entry_set_perm(entry.get(), 0777);
  SetEntrySymlink(entry.get(), file.linkTarget);
  archive_entry_set_mtime(entry.get(), file.modified, 0);
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
    return Status::Fail("cannot add the link " + file.name + " to the package: " + ArchiveError(writer));
  }
  return Status::Ok();
}

Status AddFile(archive* writer, const ReleaseFile& file) {
  if (file.link) return AddLink(writer, file);
  // With O_NOFOLLOW, a file replaced by a link since it was listed fails to open instead of being
  // read through the link.
  const int fd = OpenPath(file.path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return Status::Fail("cannot read " + file.path);
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  SetEntryPathname(entry.get(), file.name);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), file.executable ? 0755 : 0644);
  // The size is written into the header before the data, so the bytes that follow must total
  // exactly this much.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.size));
  archive_entry_set_mtime(entry.get(), file.modified, 0);

  Status status = Status::Ok();
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
    status = Status::Fail("cannot add " + file.name + " to the package: " + ArchiveError(writer));
  }
  // A 64 KiB buffer reused by every call on the same thread, so no per-file allocation.
  static thread_local char buffer[1 << 16];
  uintmax_t total = 0;
  ssize_t got = 0;
  // Reading stops at the first failed write, and never starts when the header failed.
  while (status && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
    total += static_cast<uintmax_t>(got);
    if (archive_write_data(writer, buffer, static_cast<size_t>(got)) != got) {
      status = Status::Fail("cannot add " + file.name + " to the package: " + ArchiveError(writer));
    }
  }
  ::close(fd);
  if (status && got < 0) status = Status::Fail("cannot read " + file.path);
  // For example, a file listed at 100 bytes that now reads 120 fails the package, as does one that
  // shrank.
  if (status && total != file.size) status = Status::Fail(file.path + " changed while the package was made");
  return status;
}

}  // namespace

Status WritePackage(const std::vector<ReleaseFile>& files, const std::string& zipPath) {
  // Names are UTF-8 and marked so, as zip tools expect; the client reads them
  // back under the same thread locale.
  const Utf8ThreadLocale utf8;
  // The locale object lives for the whole function, so every name is converted under it.
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  archive_write_set_format_zip(writer.get());
  archive_write_zip_set_compression_deflate(writer.get());
  archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8");
  // Opened here, so the path reaches the file system as the other files' paths do.
  const int fd = OpenPath(zipPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Status::Fail("cannot write " + zipPath);
  // The writer is freed first because it writes to the descriptor until freed. A close error is
  // reported only when nothing failed before, so the first cause is kept.
  const auto closed = [&writer, fd, &zipPath](Status status) {
    writer.reset();  // it writes to the descriptor until it is freed
    if (::close(fd) != 0 && status) return Status::Fail("cannot write " + zipPath);
    return status;
  };
  if (archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK) {
    return closed(Status::Fail("cannot write " + zipPath + ": " + ArchiveError(writer.get())));
  }
  for (const ReleaseFile& file : files) {
    if (Status added = AddFile(writer.get(), file); !added) return closed(added);
  }
  // Closing writes the zip's final directory; a failure here fails the package.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return closed(Status::Fail("cannot write " + zipPath + ": " + ArchiveError(writer.get())));
  }
  return closed(Status::Ok());
}

}  // namespace freshen
