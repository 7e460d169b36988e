// The driver of one update run: each stage gets what the earlier ones gave.

#include <filesystem>
#include <optional>
#include <set>

#include "engine/file_update_pass.h"
#include "engine/install_step.h"
#include "engine/installation.h"
#include "engine/local_file_check.h"
#include "engine/manifest_check.h"
#include "engine/package_download.h"
#include "engine/pending_downloads.h"
#include "engine/run_environment.h"
#include "engine/update_context.h"
#include "engine/update_decision.h"
#include "services/directory_task.h"
#include "services/install.h"
#include "services/install_lock.h"
#include "services/install_transaction.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/stat_cache.h"
#include "services/test_hooks.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kResetDirectoryName[] = "cache";
constexpr char kTempDirectoryName[] = "temp";
constexpr char kTempKeepName[] = ".keep";

// Before the package route: the temporary folder is emptied, and what a
// package list of an earlier client left goes. The installed list stays until
// the new one replaces it, so a failed package download is retried next run.
void PrepareFullUpdate(const Installation& installation) {
  const std::string& base = installation.baseDir;
  DirectoryTask(base, kTempDirectoryName, {kTempKeepName, installation.manifestName});
  std::error_code ec;
  fs::remove(PathFromUtf8(base + kAuxiliaryFileName), ec);
  fs::remove(PathFromUtf8(base + kPackageListName), ec);
}

struct Ended {
  Status status;
  RunEnd end;
};

Ended FromInstall(const InstallOutcome& outcome) {
  if (outcome.status) return {Status::Ok(), RunEnd::kCurrent};
  if (outcome.tree == TreeState::kUnfinished) {
    return {Status::Fail("the install could not be completed or undone (" + outcome.status.cause() +
                         "); the next start tries again"),
            RunEnd::kUnfinished};
  }
  return {outcome.status, RunEnd::kFailed};
}

Ended RunUpdatePhase(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                     const UpdateDecision& decision, bool verify) {
  auto plan = FileUpdatePass(env, installation, check, verify);
  if (!plan) return {plan.status(), RunEnd::kFailed};
  // The installed copies are hashed from their bytes: what a patch applies to,
  // and what decides the per-file route's cost.
  StatCache statCache(installation.baseDir);
  std::optional<CurrentCopyCheck> copies;
  RouteCosts costs;
  if (ChooseRoute(decision, plan->incrementalPossible) == Route::kPerFile) {
    copies.emplace(installation.baseDir, plan->pending, env.stop, &statCache, !plan->verify);
    costs = CostsOfRoutes(check, *plan, *copies, installation.HoldDir());
  }
  const Route route = ChooseRoute(decision, plan->incrementalPossible, costs);
  if (costs.perFileBytes) {
    LogInfo("file by file: " + std::to_string(*costs.perFileBytes) +
            " bytes, the package: " + std::to_string(*costs.packageBytes) + " bytes; " +
            (route == Route::kPackage ? "the package is fetched" : "the files are fetched"));
  }
  const std::string packageName = route == Route::kPackage ? PackageName(check.flags.updateVersion) : "";
  PruneHoldFolder(installation, plan->list, packageName);
  if (env.Stopping()) return {Status::Fail("stopped"), RunEnd::kFailed};
  auto arrived = route == Route::kPerFile
                     ? DownloadPendingFiles(env, installation, check, *plan, copies ? &*copies : nullptr)
                     : DownloadPackage(env, installation, check, *plan);
  if (!arrived) return {arrived.status(), RunEnd::kFailed};
  // A package brings links and modes itself.
  if (route == Route::kPerFile) arrived->insert(arrived->end(), plan->changes.begin(), plan->changes.end());
  if (env.Stopping()) return {Status::Fail("stopped"), RunEnd::kFailed};
  TestHookPoint("before-install");
  std::set<std::string> placed;
  for (const InstallOp& op : *arrived) {
    if (op.kind == InstallOpKind::kPlaceFile) placed.insert(op.name);
  }
  const Ended ended = FromInstall(InstallUpdate(env, installation, &*plan, std::move(*arrived)));
  if (ended.status) {
    // Only the installed release's files are described, after they are in place.
    if (Status saved = statCache.Save(installation.baseDir, plan->list, placed); !saved) {
      LogWarning(saved.cause() + "; the next run hashes installed files again where it needs them");
    }
  }
  return ended;
}

}  // namespace

RunResult UpdateContext::Run() {
  LogInfo("update run starts");
  if (settings_.publicKey.empty()) {
    LogWarning("no public_key is set: releases are installed without checking who published them");
  }
  baseDir_ = SettleBaseDirectory(settings_, moduleDirectory_);
  if (!settings_.useModuleDirectory && settings_.baseDirectorySetting.empty()) {
    LogWarning(
        "no base_directory is set (and use_module_directory is false): the installation folder is "
        "freshen's own, " +
        baseDir_);
  } else {
    LogInfo("installation folder " + baseDir_);
  }
  RunResult result = Update(baseDir_);
  if (result.succeeded) {
    LogInfo("update run succeeded");
  } else if (result.end == RunEnd::kFailed && result.finishedFirst.empty()) {
    LogError("update failed, the installation is as it was: " + result.reason);
  } else {
    LogError("update failed: " + result.reason);
  }
  LogInfo("update run ends");
  if (sink_) sink_->OnUpdateDone(result);
  return result;
}

RunResult UpdateContext::Update(const std::string& baseDir) {
  ProgressReporter progress(sink_);
  RunEnvironment env{settings_, downloader_, progress, notifier_, stopRequested_, &SystemNow};
  const Installation installation = Installation::At(baseDir, settings_.manifestName);
  if (baseDir.empty()) return {false, "no installation folder is known", RunEnd::kFailed, {}};

  // One writer per installation, and the lock is held until the run is over.
  auto lock = InstallLock::Acquire(baseDir);
  if (!lock) return {false, lock.cause(), RunEnd::kLocked, {}};
  TestHookPoint("locked");
  // What a killed run left is finished first, without the network.
  const InstallOutcome recovered = FinishInterruptedInstall(baseDir);
  if (!recovered.status) {
    // Put back to the earlier release, the install kept for a later start (a file in use on
    // Windows): the installation is whole.
    if (recovered.tree == TreeState::kOldRelease) return {false, recovered.status.cause(), RunEnd::kFailed, {}};
    return {
        false, "an interrupted install could not be finished: " + recovered.status.cause(), RunEnd::kUnfinished, {}};
  }
  std::string finishedFirst;
  if (recovered.tree != TreeState::kUntouched) {
    finishedFirst = recovered.detail;
    LogInfo("interrupted install finished: " + finishedFirst);
  }
  // Settings that leave nothing to update from, or no key to trust, stop the run
  // here: the installation is known whole, and the server is never asked.
  if (!settings_.blocker.empty()) return {false, "settings: " + settings_.blocker, RunEnd::kFailed, finishedFirst};

  const bool verify = mode_ == RunMode::kVerify;
  const KeyValueMap missingFiles = FindMissingFiles(installation.baseDir);
  auto check = CheckManifest(env, installation);
  if (!check) {
    // Without a manifest nothing can be known about the installation: touch nothing.
    return {false, check.cause(), RunEnd::kFailed, finishedFirst};
  }
  if (!missingFiles.empty()) {
    LogInfo(std::to_string(missingFiles.size()) + " installed file(s) missing; the whole package is fetched");
  }
  const UpdateDecision decision =
      DecideUpdate(check->flags, CanOpenForReading(installation.ListPath()), missingFiles.size(), verify);
  if (decision.emptyCacheFolder) DirectoryTask(installation.baseDir, kResetDirectoryName, {});
  if (decision.fullUpdate) PrepareFullUpdate(installation);
  LogInfo(decision.updateNeeded ? "update needed" : "installation is current");

  const auto staged = ReadWholeFile(installation.StagedManifestPath());
  if (!decision.updateNeeded && staged && staged == ReadWholeFile(installation.InstalledManifestPath())) {
    return {true, {}, RunEnd::kCurrent, finishedFirst};  // the same release: nothing to write
  }
  const Ended ended = decision.updateNeeded ? RunUpdatePhase(env, installation, *check, decision, verify)
                                            : FromInstall(InstallUpdate(env, installation, nullptr, {}));
  return {ended.status.ok(), ended.status.cause(), ended.end, finishedFirst};
}

}  // namespace freshen
