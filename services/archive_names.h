#pragma once
// An archive entry's name and link target as UTF-8. On Windows libarchive
// converts its narrow forms through the ANSI code page, which cannot hold most
// names; only its wide forms are right there.

#include <archive_entry.h>

#include <string>

namespace freshen {

std::string EntryPathname(archive_entry* entry);  // "" when it has none
std::string EntrySymlink(archive_entry* entry);   // "" when it is not a link

// The same when writing an archive: `name` and `target` are UTF-8.
void SetEntryPathname(archive_entry* entry, const std::string& name);
void SetEntrySymlink(archive_entry* entry, const std::string& target);

}  // namespace freshen
