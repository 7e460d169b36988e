// The whole update run, in a fixed order: settle the installation folder, check
// local files and the manifest, decide, fetch, and install the new file list and
// manifest only once the update they describe has fully succeeded, so that a
// failed run is retried by the next one.

#include <filesystem>

#include "engine/update_context.h"
#include "services/directory_task.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kResetDirectoryName[] = "cache/";
constexpr char kTempDirectoryName[] = "temp/";
constexpr char kTempKeepName[] = "temp/.keep";

// Separators as this platform writes them; applied alike to both strings of the
// full-update preparation.
void NormaliseSeparators(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

}  // namespace

std::string UpdateContext::SettleBaseDirectory() const {
  const std::string module = moduleDirectory_.empty() ? ModuleDirectory() : moduleDirectory_;
  if (settings_.useModuleDirectory) return module;
  const std::string resolved = ResolveBaseDirectory(settings_.baseDirectorySetting, settings_.settingsDirectory);
  return resolved.empty() ? module : resolved;
}

Status UpdateContext::RunUpdatePhase(bool fullUpdate) {
  std::string newListPath;
  bool incrementalPossible = false;
  Status status = FileUpdatePass(baseDir_, newListPath, incrementalPossible);
  if (!status) return status;
  if (StopRequested()) return Status::Fail("stopped");
  if (incrementalPossible && !fullUpdate) {
    status = DownloadPendingFiles();
  } else {
    status = DownloadPackage(manifestFlags_.updateVersion);
  }
  if (!status) return status;
  return ReplaceWithCopy(newListPath, baseDir_ + kListFileName);
}

RunResult UpdateContext::Finish(RunResult result) {
  if (sink_) sink_->OnUpdateDone(result);
  return result;
}

RunResult UpdateContext::Run() {
  LogInfo("update run starts");
  if (settings_.publicKey.empty()) {
    LogWarning("no public_key is set: releases are installed without checking who published them");
  }
  baseDir_ = SettleBaseDirectory();
  LogInfo("installation folder " + baseDir_);
  const KeyValueMap missingFiles = FindMissingFiles();
  ManifestFlags flags = CheckManifest();
  if (!manifestStatus_) {
    // Without a manifest nothing can be known about the installation: touch nothing.
    LogError("update check failed: " + manifestStatus_.cause());
    LogInfo("update run ends");
    return Finish({false, "could not reach the update server: " + manifestStatus_.cause()});
  }

  bool updateNeeded = !CanOpenForReading(baseDir_ + kListFileName);
  updateNeeded = updateNeeded || flags.fullUpdate || flags.fileListChanged;
  if (!missingFiles.empty()) {
    LogInfo(std::to_string(missingFiles.size()) + " installed file(s) missing; the whole package is fetched");
    flags.fullUpdate = true;
    updateNeeded = true;
  }
  if (flags.directoryTaskRequested) DirectoryTask(baseDir_ + kResetDirectoryName, {}, {});
  if (flags.fullUpdate) {
    std::string keepPath = baseDir_ + kTempKeepName;
    std::string keepName = manifestName_;
    NormaliseSeparators(keepPath);
    NormaliseSeparators(keepName);
    DirectoryTask(baseDir_ + kTempDirectoryName, keepPath, keepName);
    // The installed list stays until the new one replaces it, so a failed
    // package download is retried by the next run.
    std::error_code ec;
    fs::remove(baseDir_ + kAuxiliaryFileName, ec);
    fs::remove(baseDir_ + kPackageListName, ec);
  }
  LogInfo(updateNeeded ? "update needed" : "installation is current");

  Status update = Status::Ok();
  if (updateNeeded) update = RunUpdatePhase(flags.fullUpdate);
  if (update) {
    update = ReplaceWithCopy(StagingDirectory() + localManifestName_, baseDir_ + localManifestName_);
  }
  RunResult result{update.ok(), update.ok() ? std::string() : update.cause()};
  if (update) {
    LogInfo("update run succeeded");
  } else {
    LogError("update failed, the installation is as it was: " + update.cause());
  }
  LogInfo("update run ends");
  return Finish(result);
}

}  // namespace freshen
