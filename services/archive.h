#pragma once
// Update packages: any archive libarchive reads (zip, tar.gz, tar.xz, tar.zst).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/install_transaction.h"
#include "services/key_value_file.h"
#include "services/release_index.h"
#include "services/result.h"
#include "services/status.h"

namespace freshen {

// What a package may hold: one entry per name of the release (plain,
// "/"-separated), from the release index, or from a list alone.
struct ExpectedEntry {
  EntryKind kind = EntryKind::kFile;
  std::string sha256;        // kFile
  uint64_t size = 0;         // kFile: the exact size, or with sizeIsBound the most it may be
  bool sizeIsBound = false;  // a list without an index: only the largest file's size is known
  uint32_t mode = 0644;      // kFile: the mode it is installed with, whatever the package says
  std::string linkTarget;    // kLink
};
using ExpectedTree = std::map<std::string, ExpectedEntry>;

ExpectedTree ExpectedFromIndex(const ReleaseIndex& index);
// Every listed name as a file of at most `maxFileSize` bytes (UINT64_MAX when the
// manifest names no largest file), mode 0644: what a release without an index can
// say. Its packages hold no links (publishers of such releases refused them); a
// release with an index is checked with ExpectedFromIndex. Names the list cannot
// hold safely are left out, so a package naming them is refused.
ExpectedTree ExpectedFromList(const KeyValueMap& list, uint64_t maxFileSize);

// One package entry, verified and waiting in the hold.
struct HeldEntry {
  std::string name;  // in the installation
  EntryKind kind = EntryKind::kFile;
  std::string held;        // kFile: relative to the hold folder ("unpack/3")
  uint32_t mode = 0644;    // kFile
  std::string linkTarget;  // kLink: made by the install transaction
};

// Unpacks the package at `archivePath` into the hold folder of the installation
// at `baseDir` (`.freshen-hold/unpack/`, made afresh; nothing is written into the
// installation itself), checking it against `expected` as it goes:
// - every entry must be expected, with the same kind (a link with the same
//   target); unlisted entries, reserved names, names that are not plain,
//   entries named twice, hard links, devices and other special files are refused;
// - a file's bytes must hash to the expected SHA-256 and have its size; writing
//   stops one byte past the size, so an entry that unpacks to more than it
//   should (a zip bomb) fills no disk;
// - every expected entry must be in the package;
// - before anything is written, the expected bytes are compared with the free
//   space ("not enough space: needs X, Y free").
// On failure nothing of the package stays in the hold. The result feeds
// RunInstallTransaction through InstallOpFor.
Result<std::vector<HeldEntry>> UnpackIntoHold(const std::string& archivePath, const std::string& baseDir,
                                              const ExpectedTree& expected);

InstallOp InstallOpFor(const HeldEntry& entry);

}  // namespace freshen
