#pragma once
// Builds archives for tests, including entries a publisher would never write.

#include <string>
#include <vector>

namespace freshen::testing {

struct ArchiveEntry {
  enum class Kind { kFile, kFolder, kSymlink, kHardlink };
  std::string name;
  std::string content;  // file content, or the link's target
  Kind kind = Kind::kFile;
};

// Writes a zip (or, with `tar` set, a gzip-compressed tar) at `path`.
void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool tar = false);

}  // namespace freshen::testing
