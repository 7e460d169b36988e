/*
 * Unpacks an update package with libarchive into numbered files in the hold folder, checking each
 * entry against an expected tree as it is read. UnpackIntoHold opens the archive and the
 * installation root, clears the unpack folder and checks free space. ReadEntries then walks the
 * headers and refuses anything unexpected, while WriteBounded copies each file's bytes and a
 * shared HashWorker computes their SHA-256. The expected tree comes from a release index, with
 * exact sizes, or from a bare list, with one upper bound. The held entries later become install
 * operations.
 */
#include "services/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "services/file_sink.h"
#include "services/free_space.h"
#include "services/hash_worker.h"
#include "services/install_root.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/sha256.h"
#include "services/archive_names.h"
#include "services/utf8_locale.h"

namespace freshen {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

const std::string kHoldFolder = kHoldFolderName;
const std::string kUnpackFolder = "unpack";  // inside the hold

std::string ReaderError(archive* reader) {
  const char* text = archive_error_string(reader);
  return std::string("damaged archive: ") + (text ? text : "read error");
}

// Writes one entry's bytes to `fd` (which it closes), hashing them on
// `hasher`'s thread, and stops as soon as more than `limit` bytes have arrived.
Status WriteBounded(archive* reader, int fd, HashWorker& hasher, uint64_t limit, const std::string& name,
                    uint64_t& total, std::string& digest) {
  HashingFileSink sink(fd, &hasher);
  const void* block;
  size_t size;
  la_int64_t offset;
  uint64_t written = 0;
  int r;
  // Each block comes with its offset in the entry. The loop ends at ARCHIVE_EOF; any other code
  // means a damaged archive.
  while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
    // Sparse entries report gaps through the offset; the gap counts as zero bytes.
    if (offset < 0 || static_cast<uint64_t>(offset) < written) return Status::Fail(ReaderError(reader));
    static const char kZeros[4096] = {};
    // Fills the gap up to the block's offset with zeros, 4096 bytes at a time, stopping short of
    // the limit. With limit 10000, written 0 and offset 12288, two gaps of 4096 are written; the
    // third would reach 12288 > 10000, so the loop breaks and the entry is refused below.
    while (written < static_cast<uint64_t>(offset)) {
      const size_t gap = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, offset - written));
      if (written + gap > limit) break;
      if (!sink.Write(kZeros, gap)) return Status::Fail("cannot write " + name);
      written += gap;
    }
    // Either the gap could not be filled, or this block would pass the limit. In both cases no
    // byte beyond the limit is written.
    if (written < static_cast<uint64_t>(offset) || written + size > limit) {
      return Status::Fail("refused package entry \"" + name + "\": it holds more than the " + std::to_string(limit) +
                          " bytes listed");
    }
    if (!sink.Write(static_cast<const char*>(block), size)) {
      return Status::Fail("cannot write " + name + ": " + std::strerror(errno));
    }
    written += size;
  }
  if (r != ARCHIVE_EOF) return Status::Fail(ReaderError(reader));
  if (!sink.Close()) return Status::Fail("cannot write " + name + ": " + std::strerror(errno));
  // Size and digest are taken from the sink after Close, so they cover every byte written, gaps
  // included.
  total = sink.Size();
  digest = sink.Digest();
  return Status::Ok();
}

Status ReadEntries(archive* reader, const InstallRoot& root, const ExpectedTree& expected,
                   std::vector<HeldEntry>& held) {
  // Holds the names of files and links already accepted, both to refuse duplicates and to check at
  // the end that every expected name arrived.
  std::set<std::string> seen;
  HashWorker hasher;
  archive_entry* entry;
  int r;
  while ((r = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    std::string raw = EntryPathname(entry);
    const auto type = archive_entry_filetype(entry);
    // Trailing separators are dropped from folder names so they compare equal to list names.
    if (type == AE_IFDIR) {
      while (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) raw.pop_back();
    }
    const auto refuse = [&](const std::string& why) {
      return Status::Fail("refused package entry \"" + raw + "\": " + why);
    };
    const auto name = SafeRelativePath(raw);
    if (!name) return refuse("it would land outside the installation");
    if (IsReservedName(*name)) return refuse("the name is reserved for the client's own bookkeeping");
    if (archive_entry_hardlink(entry)) return refuse("hard links are not installed");
    const auto listed = expected.find(*name);
    if (type == AE_IFDIR) {
      // A name the list expects as a file or link must not arrive as a folder.
      if (listed != expected.end()) return refuse("a folder where the list names a file or link");
      continue;  // folders are made for what they hold
    }
    if (listed == expected.end()) return refuse("the file list does not name it");
    if (!seen.insert(*name).second) return refuse("it appears twice");
    const ExpectedEntry& want = listed->second;
    if (type == AE_IFLNK) {
      const std::string target = EntrySymlink(entry);
      if (want.kind != EntryKind::kLink) return refuse("a link where the list names a file");
      if (target.empty() || want.linkTarget != target) return refuse("its link target is not the listed one");
      held.push_back({*name, EntryKind::kLink, {}, 0, want.linkTarget});
      continue;
    }
    if (type != AE_IFREG) return refuse("not a file, folder or link");
    if (want.kind != EntryKind::kFile) return refuse("a file where the list names a link");
    // An entry that declares more than the expected size is refused before anything is written. An
    // entry whose size is unset is caught by WriteBounded instead.
    if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > want.size) {
      return refuse("it holds more than the " + std::to_string(want.size) + " bytes listed");
    }
    // Flat numbered names: no entry can steer where another is written.
    const std::string heldName = kUnpackFolder + "/" + std::to_string(held.size());
    // O_EXCL fails when the numbered name already exists, so no earlier file is overwritten. Mode
    // 0600 makes the file readable by its owner only while it waits in the hold.
    auto file = root.OpenFile(kHoldFolder + "/" + heldName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return file.status();
    uint64_t size = 0;
    std::string digest;
    // WriteBounded takes over the descriptor and closes it. The raw name appears in its messages.
    if (Status written = WriteBounded(reader, file->Release(), hasher, want.size, raw, size, digest); !written) {
      return written;
    }
    // A bound only caps the size, but an exact size must match: a listed 1000 bytes that unpack to
    // 999 are refused.
    if (!want.sizeIsBound && size != want.size) {
      return refuse("it holds " + std::to_string(size) + " bytes, not the " + std::to_string(want.size) + " listed");
    }
    if (digest != want.sha256) return refuse("its content does not match the listed hash");
    // The file is recorded with the mode from the expected entry, not the one in the archive.
    held.push_back({*name, EntryKind::kFile, heldName, want.mode, {}});
  }
  if (r != ARCHIVE_EOF) return Status::Fail(ReaderError(reader));
  // This check runs after the whole archive has been read, since entries may arrive in any order.
  for (const auto& [name, want] : expected) {
    if (!seen.contains(name)) return Status::Fail("the package lacks " + name + ", which the file list names");
  }
  return Status::Ok();
}

}  // namespace

ExpectedTree ExpectedFromIndex(const ReleaseIndex& index) {
  ExpectedTree tree;
  for (const auto& [name, entry] : index.entries) {
    // Index entries carry exact sizes, so sizeIsBound is false.
    tree[name] = {entry.kind, entry.sha256, entry.size, false, entry.mode, entry.linkTarget};
  }
  return tree;
}

ExpectedTree ExpectedFromList(const KeyValueMap& list, uint64_t maxFileSize) {
  ExpectedTree tree;
  for (const auto& [raw, hash] : list) {
    const auto name = SafeRelativePath(raw);
    // Names or hashes that fail these checks are skipped without an error, so a package holding
    // them is later refused as unlisted.
    if (!name || IsReservedName(*name) || !IsSha256Hex(hash)) continue;
    tree[*name] = {EntryKind::kFile, hash, maxFileSize, true, 0644, {}};
  }
  return tree;
}

Result<std::vector<HeldEntry>> UnpackIntoHold(const std::string& archivePath, const std::string& baseDir,
                                              const ExpectedTree& expected) {
  const Utf8ThreadLocale utf8;  // names flagged as UTF-8 arrive as their bytes
  ArchiveReader reader(archive_read_new());
  archive_read_support_format_all(reader.get());
  archive_read_support_filter_all(reader.get());
#ifdef _WIN32
  // Names a zip does not mark as UTF-8 are read as UTF-8, as the Linux build reads them under
  // its UTF-8 locale; libarchive would take them in the OEM code page here and refuse a package
  // whose names the list spells in UTF-8. (A tar's pax headers say UTF-8 themselves.)
  archive_read_set_options(reader.get(), "zip:hdrcharset=UTF-8");
#endif
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Status::Fail("cannot open archive " + archivePath + ": " +
                        (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error"));
  }
  auto root = InstallRoot::Open(baseDir, true);
  if (!root) return root.status();
  const std::string unpack = kHoldFolder + "/" + kUnpackFolder;
  if (auto hold = root->OpenFolder(kHoldFolder, true); !hold) return hold.status();
  // Clears an earlier unpack folder so this run's numbered names start afresh; otherwise O_EXCL
  // would fail on them.
  if (Status cleared = root->RemoveTree(unpack); !cleared) return cleared;

  // Only exact sizes are added, and bounded entries count as zero. For example, files of 3 MB and
  // 5 MB from an index need 8 MB.
  uint64_t needed = 0;
  for (const auto& [name, want] : expected) {
    if (want.kind == EntryKind::kFile && !want.sizeIsBound) needed += want.size;
  }
  const auto free = FreeBytesAt(root->fd());
  if (!free) return free.status();
  if (Status room = CompareFreeSpace(needed, *free, root->path()); !room) return room;

  if (Status made = root->MakeFolder(unpack); !made) return made;
  std::vector<HeldEntry> held;
  if (Status read = ReadEntries(reader.get(), *root, expected, held); !read) {
    (void)root->RemoveTree(unpack);
    return read;
  }
  return held;
}

// A link becomes PlaceLink with its target; a file becomes PlaceFile from its held path and mode.
InstallOp InstallOpFor(const HeldEntry& entry) {
  if (entry.kind == EntryKind::kLink) return InstallOp::PlaceLink(entry.name, entry.linkTarget);
  return InstallOp::PlaceFile(entry.name, entry.held, entry.mode);
}

}  // namespace freshen
