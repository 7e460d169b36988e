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
  std::string path;  // where its bytes are read from
  uintmax_t size = 0;
  bool executable = false;
  std::time_t modified = 0;
};

// Why no client could take a file of this name (empty when it can): a name the
// record format cannot carry (":", "\", control characters, invalid UTF-8, a
// leading byte order mark), one that is not a plain relative name, or one the
// client keeps for its own bookkeeping.
std::string NameProblem(const std::string& name);

// `name` with control characters shown as escapes, fit for one line of an error.
std::string Printable(const std::string& name);

// Every file below `folder`, sorted by name (byte order). Refuses symbolic links,
// other special files, files or folders that cannot be read and names with a
// NameProblem, listing every refused entry in the cause. Empty folders are skipped;
// a folder without any file is refused.
Status ScanRelease(const std::string& folder, std::vector<ReleaseFile>& files);

}  // namespace freshen
