#pragma once
// Works out what a per-file update does: the new file list is fetched (checked
// against the manifest's hash) and, when the release has one, its index (what
// each entry is: size, mode, link). Files whose content changed are queued
// first, then every other listed file that is missing, each group by name;
// links and modes that differ from what is installed are changed without
// fetching anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/install_transaction.h"
#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/release_index.h"
#include "services/result.h"

namespace freshen {

struct FilePlan {
  KeyValueMap list;                   // the new list; staged at Installation::StagedListPath()
  std::optional<ReleaseIndex> index;  // staged at Installation::StagedIndexPath() when the release has one
  std::vector<ListEntry> pending;     // files to fetch, in order
  std::vector<InstallOp> changes;     // links to make and modes to set, nothing to fetch
  bool incrementalPossible = false;   // the installed list could be read and compared
  bool verify = false;                // installed copies are hashed again, whatever the stat cache says

  // The mode a fetched file is installed with: the index's, else the installed
  // copy's (a release without an index says nothing), else 0644.
  uint32_t ModeOf(const std::string& safeName, const std::string& baseDir) const;
  // Bytes of the queued files, when the index says (0 otherwise).
  uint64_t PendingBytes() const;
};

// `verify`: every listed file is queued (those whose installed copy already
// has the listed hash are skipped later, after hashing them).
// Refused whole: a list or index that does not match the manifest's hash, an
// index that does not describe the list, and a list naming anything outside
// the installation or reserved for the client.
Result<FilePlan> FileUpdatePass(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                                bool verify = false);

}  // namespace freshen
