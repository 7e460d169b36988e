/*
 * Writes test archives through libarchive. A zip is written with UTF-8 names, and when the caller
 * asks for unmarked names, UnmarkUtf8Names then patches the finished file in place to clear the
 * UTF-8 flag. A gzip-compressed tar is written in restricted pax format. Each entry is a file,
 * folder, symlink or hard link, and only files carry data.
 */
#include "tests/support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>

#include "services/archive_names.h"
#include "services/utf8_locale.h"
#include "tests/support/temp_tree.h"

namespace freshen::testing {
namespace {

// Reads `size` bytes at `at` as a little-endian unsigned value by shifting in from the highest
// byte down: bytes 34 12 with size 2 give 0x1234. A read past the end throws rather than indexing
// out of range.
uint32_t Little(const std::string& bytes, size_t at, int size) {
  if (at + size > bytes.size()) throw std::runtime_error("test zip too short");
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Clears the "names are UTF-8" flag of every entry of the zip at `path`, in its
// central directory and its local headers: the same names, unmarked, as zip tools
// that write UTF-8 without saying so leave them.
void UnmarkUtf8Names(const std::string& path) {
  std::string zip = TempTree::ReadFile(path);
  constexpr char kUtf8Flag = 0x08;  // bit 11 of the general purpose flags, in their second byte
  // rfind takes the last end-of-central-directory signature, which is where the zip record sits,
  // at the end of the file.
  const size_t end = zip.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos) throw std::runtime_error("no end of central directory in " + path);
  // In the end record, offset 10 holds the total entry count and offset 16 holds where the central
  // directory starts.
  const uint32_t count = Little(zip, end + 10, 2);
  size_t at = Little(zip, end + 16, 4);
  for (uint32_t entry = 0; entry < count; ++entry) {
    if (zip.compare(at, 4, "PK\1\2", 4) != 0) throw std::runtime_error("damaged central directory in " + path);
    // A central directory header keeps its flags at offset 8, so the flag byte is at 9, and keeps
    // the local header's position at offset 42. A local header keeps its flags at offset 6, so its
    // flag byte is at 7.
    zip[at + 9] &= ~kUtf8Flag;
    const size_t local = Little(zip, at + 42, 4);
    zip[local + 7] &= ~kUtf8Flag;
    // Each central header is 46 fixed bytes plus the lengths of the name, the extra field and the
    // comment, which are stored at offsets 28, 30 and 32.
    at += 46 + Little(zip, at + 28, 2) + Little(zip, at + 30, 2) + Little(zip, at + 32, 2);
  }
  TempTree::WriteFile(path, zip);
}

}  // namespace

// The Utf8ThreadLocale object is held for the whole function, so every libarchive call made here
// runs under it.
void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool tar, bool utf8Flag) {
  const Utf8ThreadLocale utf8;
  archive* writer = archive_write_new();
  if (tar) {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  } else {
    archive_write_set_format_zip(writer);
    // UTF-8 names on both systems; unmarked afterwards when the test asks for that.
    archive_write_set_options(writer, "zip:hdrcharset=UTF-8");
  }
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write test archive " + path);
  }
  for (const ArchiveEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    SetEntryPathname(entry, item.name);
    switch (item.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        SetEntrySymlink(entry, item.content);
        break;
      // A hard link is written as a regular entry that names its target and carries no size; only
      // file entries get data at the write below.
      case ArchiveEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
    }
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      throw std::runtime_error("cannot write " + item.name + " into test archive " + path + ": " +
                               archive_error_string(writer));
    }
    if (item.kind == ArchiveEntry::Kind::kFile) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  // This runs after the archive is closed, because the patch rewrites the complete file on disk.
  if (!tar && !utf8Flag) UnmarkUtf8Names(path);
}

}  // namespace freshen::testing
