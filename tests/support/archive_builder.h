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

// Writes a zip (or, with `tar` set, a gzip-compressed tar) at `path`. With
// `utf8Flag` a zip marks its names (always UTF-8) as UTF-8, as most zip tools do.
void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool tar = false,
                  bool utf8Flag = false);

}  // namespace freshen::testing
