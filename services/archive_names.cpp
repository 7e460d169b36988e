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

}  // namespace freshen
