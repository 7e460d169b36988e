#pragma once
// Fetches the queued files of a per-file update one after another into the
// holding area, verified, and says how each is to be installed. Each comes by
// its cheapest form on offer (engine/file_forms.h): a patch from the installed
// copy's hash, the compressed file, the raw file; a form that fails falls back
// to the next. A file whose installed copy already has the listed hash is not
// fetched; one that arrived (or partly arrived) in a failed run is reused or
// continued. A failed file does not stop the others, so the retry has less to
// fetch, but a pass with a failure installs nothing.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/current_copies.h"
#include "engine/file_update_pass.h"
#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "engine/update_decision.h"
#include "services/install_transaction.h"
#include "services/key_value_file.h"
#include "services/result.h"

namespace freshen {

// The install operations for what arrived (held files by their hash).
// `copies`: the hashes of the installed copies of `plan.pending`, when the
// caller has them under way already; null: made here.
Result<std::vector<InstallOp>> DownloadPendingFiles(RunEnvironment& env, const Installation& installation,
                                                    const ManifestCheck& check, const FilePlan& plan,
                                                    CurrentCopyCheck* copies = nullptr);

// What fetching `plan.pending` file by file moves: each file whose installed
// copy is not current and that did not arrive in `holdDir` before, by its
// cheapest form, plus kRequestOverheadBytes for its request. Waits for every
// installed copy's hash. Nothing without an index (the sizes are unknown).
std::optional<uint64_t> PerFileBytes(const FilePlan& plan, CurrentCopyCheck& copies, const std::string& holdDir);

// What each route would move, for ChooseRoute: both known when the manifest
// gives the package's size and the plan has an index.
RouteCosts CostsOfRoutes(const ManifestCheck& check, const FilePlan& plan, CurrentCopyCheck& copies,
                         const std::string& holdDir);

// Removes from the holding area whatever `list` does not name (its files and
// their partial downloads stay, and so does the package `packageName` and its
// partial download), so it never grows past one release. The hold folder is
// never followed if it is a link. Run only once no install is left to finish.
void PruneHoldFolder(const Installation& installation, const KeyValueMap& list, const std::string& packageName);

// The hold's name of a listed file: content-addressed when the list gives a hash.
std::string HoldNameFor(const ListEntry& entry);

}  // namespace freshen
