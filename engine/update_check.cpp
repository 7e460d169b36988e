// UpdateContext::Check: a run's first stages, and what its route would fetch.

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "engine/current_copies.h"
#include "engine/file_forms.h"
#include "engine/file_update_pass.h"
#include "engine/installation.h"
#include "engine/local_file_check.h"
#include "engine/manifest_check.h"
#include "engine/pending_downloads.h"
#include "engine/run_environment.h"
#include "engine/update_context.h"
#include "engine/update_decision.h"
#include "services/file_io.h"
#include "services/install.h"
#include "services/install_lock.h"
#include "services/install_transaction.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// A staging folder of the check's own: the installation's usual one belongs to
// the runs, and one may be reading its staged manifest right now.
class PrivateStaging {
 public:
  // Makes the cache root first, since the temporary folder goes inside it; path_ gets its trailing
  // slash only when the folder was made, so empty stays the failure mark Check tests.
  PrivateStaging() {
    std::error_code ec;
    fs::create_directories(PathFromUtf8(CacheRoot()), ec);
    const std::string made = MakeTemporaryFolder(CacheRoot() + "check-");
    if (!made.empty()) path_ = made + "/";
  }
  // Removes the folder and all it staged on every way out of Check, whatever the outcome; removal
  // errors are ignored.
  ~PrivateStaging() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(PathFromUtf8(path_), ec);
  }
  PrivateStaging(const PrivateStaging&) = delete;
  PrivateStaging& operator=(const PrivateStaging&) = delete;

  const std::string& path() const { return path_; }  // empty when it could not be made

 private:
  std::string path_;
};

// The files one by one, each by the form the run would fetch first: those
// whose installed copy already has the listed hash, and those a failed run
// already brought into the hold, are not fetched.
UpdateOffer PerFileOffer(const Installation& installation, const FilePlan& plan, CurrentCopyCheck& copies) {
  UpdateOffer offer;
  offer.route = Route::kPerFile;
  // Bytes are known only with an index; without one, files are still counted and bytes stay 0.
  offer.bytesKnown = plan.index.has_value();
  for (size_t i = 0; i < plan.pending.size(); ++i) {
    const ListEntry& entry = plan.pending[i];
    if (copies.IsCurrent(i)) continue;
    // A held copy counts only when the listed hash is SHA-256 hex and the held file hashes to it;
    // such a file would be reused, not fetched.
    if (IsSha256Hex(entry.hash) && HashFile(installation.HoldDir() + HoldNameFor(entry)) == entry.hash) continue;
    ++offer.files;
    const auto safe = SafeRelativePath(entry.name);
    // An entry whose name fails SafeRelativePath, or that the index lacks, counts as a file but
    // adds no bytes.
    const IndexEntry* described = plan.index && safe ? plan.index->Find(*safe) : nullptr;
    // front() is the cheapest form for this installed hash, the one the run tries first.
    if (described) offer.bytes += FormsFor(described, copies.InstalledHash(i)).front().bytes;
  }
  return offer;
}

UpdateOffer PackageOffer(const ManifestCheck& check, const FilePlan& plan) {
  UpdateOffer offer;
  offer.route = Route::kPackage;
  for (const auto& [name, hash] : plan.list) {
    const IndexEntry* described = plan.index ? plan.index->Find(*SafeRelativePath(name)) : nullptr;
    // Every listed entry counts except those the index describes as links.
    if (!described || described->kind != EntryKind::kLink) ++offer.files;
  }
  const Manifest& manifest = check.manifest;
  // The exact size wins over the KiB figure: a packageSizeKb of 2048 alone gives 2048 × 1024 =
  // 2097152 bytes.
  if (manifest.packageSize) {
    offer.bytes = *manifest.packageSize;
  } else if (manifest.packageSizeKb > 0) {
    offer.bytes = static_cast<uint64_t>(manifest.packageSizeKb) * 1024;
  }
  offer.bytesKnown = manifest.packageSize.has_value() || manifest.packageSizeKb > 0;
  return offer;
}

}  // namespace

CheckResult UpdateContext::Check() {
  LogInfo("update check starts");
  baseDir_ = SettleBaseDirectory(settings_, moduleDirectory_);
  if (baseDir_.empty()) return {CheckEnd::kFailed, "no installation folder is known", {}};
  // Only asks who holds the lock; taking it would write the lock file into the installation.
  if (auto holder = InstallLock::HeldByAnother(baseDir_)) return {CheckEnd::kLocked, *holder, {}};
  // Reported but left alone: finishing it would write to the installation.
  if (HasInterruptedInstall(baseDir_)) {
    return {CheckEnd::kInterrupted,
            "an install that a stopped run left in " + baseDir_ + " waits to be finished; the next update run does it",
            {}};
  }
  const PrivateStaging staging;
  if (staging.path().empty()) return {CheckEnd::kFailed, "cannot make a staging folder in " + CacheRoot(), {}};
  Installation installation;
  installation.baseDir = baseDir_;
  installation.stagingDir = staging.path();
  installation.manifestName = settings_.manifestName;

  ProgressReporter progress(sink_);
  RunEnvironment env{settings_, downloader_, progress, notifier_, stopRequested_, &SystemNow};
  // Missing files are gathered before the manifest check, as Run does; any missing file makes the
  // decision a full update.
  const KeyValueMap missingFiles = FindMissingFiles(installation.baseDir);
  auto check = CheckManifest(env, installation);
  if (!check) return {CheckEnd::kFailed, check.cause(), {}};
  const UpdateDecision decision =
      DecideUpdate(check->flags, CanOpenForReading(installation.ListPath()), missingFiles.size());
  if (!decision.updateNeeded) {
    LogInfo("update check: the installation is current");
    return {CheckEnd::kCurrent, {}, {}};
  }
  auto plan = FileUpdatePass(env, installation, *check);
  if (!plan) return {CheckEnd::kFailed, plan.cause(), {}};
  // The route a run would take, weighed as the run weighs it.
  std::optional<CurrentCopyCheck> copies;
  RouteCosts costs;
  // A first choice without costs: only when it is per-file are the installed copies hashed and the
  // costs weighed; otherwise costs stay empty and the package is chosen.
  if (ChooseRoute(decision, plan->incrementalPossible) == Route::kPerFile) {
    copies.emplace(installation.baseDir, plan->pending, stopRequested_);
    costs = CostsOfRoutes(*check, *plan, *copies, installation.HoldDir());
  }
  const Route route = ChooseRoute(decision, plan->incrementalPossible, costs);
  // Costs can only turn per-file into package, never back, so a per-file route here means copies
  // was emplaced above.
  UpdateOffer offer = route == Route::kPerFile ? PerFileOffer(installation, *plan, *copies) : PackageOffer(*check, *plan);
  // A stop requested while the copies were hashed ends the check as failed rather than offering
  // figures.
  if (env.Stopping()) return {CheckEnd::kFailed, "stopped", {}};
  LogInfo("update check: an update is on offer, " + std::to_string(offer.files) + " file(s) to fetch");
  return {CheckEnd::kUpdateAvailable, "an update is on offer", offer};
}

}  // namespace freshen
