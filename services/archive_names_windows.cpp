/*
 * Reads and sets archive entry names and link targets through libarchive's wide calls, converting
 * between UTF-8 and wide strings so that no ANSI code page conversion is involved. A null name or
 * target reads as an empty string.
 */
#include "services/archive_names.h"
#include "services/wide_path.h"

namespace freshen {

std::string EntryPathname(archive_entry* entry) {
  const wchar_t* name = archive_entry_pathname_w(entry);
  return name ? ToUtf8(name) : "";
}

std::string EntrySymlink(archive_entry* entry) {
  const wchar_t* target = archive_entry_symlink_w(entry);
  return target ? ToUtf8(target) : "";
}

void SetEntryPathname(archive_entry* entry, const std::string& name) {
  archive_entry_copy_pathname_w(entry, ToWide(name).c_str());
}

void SetEntrySymlink(archive_entry* entry, const std::string& target) {
  archive_entry_copy_symlink_w(entry, ToWide(target).c_str());
}

}  // namespace freshen
