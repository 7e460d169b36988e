#pragma once
// Finds the files of a release and checks that every name can travel through the
// file list, a URL and a client's installation folder unchanged.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "services/status.h"

namespace freshen {

struct ReleaseFile {
  std::string name;  // relative, "/"-separated, as the file list names it
  std::string path;  // where its bytes are read from (a link: the link itself)
  uintmax_t size = 0;
  bool executable = false;
  std::time_t modified = 0;
  bool link = false;       // a symbolic link to another file of the release
  std::string linkTarget;  // relative, as the link holds it
};

// Names longer than this (a part) or than kMaxNameLength (the whole) cannot be
// made on the clients' file systems.
inline constexpr size_t kMaxNamePart = 255;
inline constexpr size_t kMaxNameLength = 4095;

// Why no client could take a file of this name (empty when it can): a name the
// record format cannot carry (":", "\", control characters, invalid UTF-8, a
// leading byte order mark), one that is not a plain relative name, or one the
// client keeps for its own bookkeeping, or one longer than a file system allows.
std::string NameProblem(const std::string& name);

// `name` with control characters shown as escapes, fit for one line of an error.
std::string Printable(const std::string& name);

// Every file and symbolic link below `folder`, sorted by name (byte order).
// Refuses links whose target is absolute or malformed (where a target leads is
// checked over the whole release, see CheckRelease), other special files, files
// or folders that cannot be read and names with a NameProblem, listing every
// refused entry in the cause. Empty folders are skipped; a folder without any
// file is refused.
Status ScanRelease(const std::string& folder, std::vector<ReleaseFile>& files);

}  // namespace freshen
