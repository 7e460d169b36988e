/*
 * Reads and sets archive entry names and link targets through libarchive's narrow calls, turning a
 * null name or target into an empty string.
 */
#include "services/archive_names.h"

namespace freshen {

std::string EntryPathname(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string EntrySymlink(archive_entry* entry) {
  const char* target = archive_entry_symlink(entry);
  return target ? target : "";
}

void SetEntryPathname(archive_entry* entry, const std::string& name) {
  archive_entry_set_pathname(entry, name.c_str());
}

void SetEntrySymlink(archive_entry* entry, const std::string& target) {
  archive_entry_set_symlink(entry, target.c_str());
}

}  // namespace freshen
