// The driver of one update run: each stage gets what the earlier ones gave.

#include <filesystem>

#include "engine/file_update_pass.h"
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
#include "services/log_line.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kResetDirectoryName[] = "cache/";
constexpr char kTempDirectoryName[] = "temp/";
constexpr char kTempKeepName[] = "temp/.keep";

// Separators as this platform writes them; applied alike to both strings of the
// full-update preparation.
std::string NormaliseSeparators(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Before the package route: the temporary folder is emptied, and what a
// package list of an earlier client left goes. The installed list stays until
// the new one replaces it, so a failed package download is retried next run.
void PrepareFullUpdate(const Installation& installation) {
  const std::string& base = installation.baseDir;
  DirectoryTask(base + kTempDirectoryName, NormaliseSeparators(base + kTempKeepName),
                NormaliseSeparators(installation.manifestName));
  std::error_code ec;
  fs::remove(base + kAuxiliaryFileName, ec);
  fs::remove(base + kPackageListName, ec);
}

Status RunUpdatePhase(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                      const UpdateDecision& decision) {
  auto plan = FileUpdatePass(env, installation, check);
  if (!plan) return plan.status();
  if (env.Stopping()) return Status::Fail("stopped");
  Status status = ChooseRoute(decision, plan->incrementalPossible) == Route::kPerFile
                      ? DownloadPendingFiles(env, installation, check, plan->pending)
                      : DownloadPackage(env, installation, check);
  if (!status) return status;
  return ReplaceWithCopy(installation.StagedListPath(), installation.ListPath());
}

}  // namespace

RunResult UpdateContext::Run() {
  LogInfo("update run starts");
  if (settings_.publicKey.empty()) {
    LogWarning("no public_key is set: releases are installed without checking who published them");
  }
  baseDir_ = SettleBaseDirectory(settings_, moduleDirectory_);
  LogInfo("installation folder " + baseDir_);
  const Status status = Update(baseDir_);
  RunResult result{status.ok(), status.cause(), status.ok() ? RunEnd::kCurrent : RunEnd::kFailed};
  LogInfo("update run ends");
  if (sink_) sink_->OnUpdateDone(result);
  return result;
}

Status UpdateContext::Update(const std::string& baseDir) {
  ProgressReporter progress(sink_);
  RunEnvironment env{settings_, downloader_, progress, notifier_, stopRequested_, &SystemNow};
  const Installation installation = Installation::At(baseDir, settings_.manifestName);

  const KeyValueMap missingFiles = FindMissingFiles(installation.baseDir);
  auto check = CheckManifest(env, installation);
  if (!check) {
    // Without a manifest nothing can be known about the installation: touch nothing.
    LogError("update check failed: " + check.cause());
    return check.status();
  }
  if (!missingFiles.empty()) {
    LogInfo(std::to_string(missingFiles.size()) + " installed file(s) missing; the whole package is fetched");
  }
  const UpdateDecision decision =
      DecideUpdate(check->flags, CanOpenForReading(installation.ListPath()), missingFiles.size());
  if (decision.emptyCacheFolder) DirectoryTask(installation.baseDir + kResetDirectoryName, {}, {});
  if (decision.fullUpdate) PrepareFullUpdate(installation);
  LogInfo(decision.updateNeeded ? "update needed" : "installation is current");

  Status status = Status::Ok();
  if (decision.updateNeeded) status = RunUpdatePhase(env, installation, *check, decision);
  if (status) status = ReplaceWithCopy(installation.StagedManifestPath(), installation.InstalledManifestPath());
  if (status) {
    LogInfo("update run succeeded");
  } else {
    LogError("update failed, the installation is as it was: " + status.cause());
  }
  return status;
}

}  // namespace freshen
