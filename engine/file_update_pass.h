#pragma once
// Works out which files a per-file update fetches: the new file list is fetched
// (checked against the manifest's hash) and compared with the installed one;
// changed entries are queued first, then every other listed file that is
// missing, each group by name.

#include <vector>

#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/result.h"

namespace freshen {

struct FilePlan {
  KeyValueMap list;                  // the new list; staged at Installation::StagedListPath()
  std::vector<ListEntry> pending;    // what to fetch, in order
  bool incrementalPossible = false;  // the installed list could be read and compared
};

// Refused whole: a list that does not match the manifest's hash, and a list
// naming anything outside the installation or reserved for the client.
Result<FilePlan> FileUpdatePass(RunEnvironment& env, const Installation& installation, const ManifestCheck& check);

}  // namespace freshen
