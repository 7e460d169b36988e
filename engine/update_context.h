#pragma once
// The state of one update run and its stages. Each stage is defined in its own
// source file: manifest_check.cpp, local_file_check.cpp, file_update_pass.cpp,
// package_download.cpp, pending_downloads.cpp and the driver in worker.cpp.
//
// Threads: built and destroyed on the UI thread; Run() and every stage run on the
// worker thread, which is then the only one touching the context. RequestStop()
// may be called from any thread.

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "engine/manifest_flags.h"
#include "engine/update_sink.h"
#include "services/downloader.h"
#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/settings.h"
#include "services/status.h"

namespace freshen {

using PendingFile = std::pair<std::string, std::string>;  // (name, list value)

class UpdateContext {
 public:
  // `sink` and `notifier` may be null (nothing is told). `moduleDirectory` is the
  // program's own folder ending with "/" (empty: taken from /proc/self/exe).
  UpdateContext(const UpdaterSettings& settings, UpdateSink* sink, Notifier* notifier,
                std::string moduleDirectory = {});
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  // The whole run (worker driver). Returns whether the installation is now current.
  RunResult Run();

  // Any thread: ends the run at the next transfer or file boundary; a running
  // transfer aborts and leaves no partial file.
  void RequestStop();
  bool StopRequested() const { return stopRequested_.load(); }

  // Stages, in the order the driver runs them.
  KeyValueMap FindMissingFiles() const;
  ManifestFlags CheckManifest();
  Status FileUpdatePass(const std::string& baseDirectory, std::string& newListPath, bool& incrementalPossible);
  Status FetchFileList();
  Status DownloadPendingFiles();
  bool TakePendingFile(std::string& name, std::string& value);
  Status DownloadPackage(int32_t updateVersion);

  // Transfers `url` into `localPath` with progress reports. `shownPath` is what the
  // page is told is being fetched; `expectedSizeKb` > 0 replaces the remembered size.
  // When `expectedHash` is a SHA-256 the body must hash to it. On failure nothing
  // is left at `localPath`.
  // `sizeCap` 0: no cap.
  Status DownloadToFile(const std::string& localPath, const std::string& url, int32_t expectedSizeKb,
                        const std::string& shownPath, const std::string& expectedHash, uint64_t sizeCap = 0);

  // State, readable by tests and (baseDir, after the worker ended) by the hand-over.
  const std::string& baseDir() const { return baseDir_; }
  const std::string& serverUrl() const { return serverUrl_; }
  const std::string& manifestName() const { return manifestName_; }
  const std::string& localManifestName() const { return localManifestName_; }
  const std::string& stagedListPath() const { return stagedListPath_; }
  const ManifestFlags& manifestFlags() const { return manifestFlags_; }
  const KeyValueMap& manifestChanges() const { return manifestChanges_; }
  const KeyValueMap& manifestEntries() const { return manifestEntries_; }
  const Status& manifestStatus() const { return manifestStatus_; }
  const std::deque<PendingFile>& pendingFiles() const { return pendingFiles_; }
  const TransferSnapshot& currentTransfer() const { return currentTransfer_; }
  Downloader& downloader() { return downloader_; }

  // Tests and the driver set the base directory before running single stages.
  void SetBaseDir(std::string baseDir) { baseDir_ = std::move(baseDir); }
  std::string StagingDirectory() const;
  // Inside the installation, so that what it holds moves into place by renames.
  std::string HoldFolder() const { return baseDir_ + kHoldDirectoryName; }

 private:
  std::string SettleBaseDirectory() const;
  Status FetchManifest(const std::string& url, const std::string& stagedPath);
  uint64_t CapFromManifest(const char* key, uint64_t fallback) const;
  Status DownloadPendingFile(const std::string& name, const std::string& value);
  Status InstallArrivedFiles();
  void CleanHoldFolder(const KeyValueMap& list) const;
  Status RunUpdatePhase(bool fullUpdate);
  RunResult Finish(RunResult result);

  const UpdaterSettings& settings_;
  UpdateSink* sink_;
  Notifier* notifier_;
  std::string moduleDirectory_;

  std::string baseDir_;
  Downloader downloader_;
  std::string stagedListPath_;
  std::string configuredServerUrl_;
  std::string serverUrl_;
  std::string manifestName_;
  std::string localManifestName_;
  ManifestFlags manifestFlags_;
  Status manifestStatus_ = Status::Ok();
  KeyValueMap manifestChanges_;
  KeyValueMap manifestEntries_;  // all entries of the last manifest fetched
  std::deque<PendingFile> pendingFiles_;
  // Files of the current per-file pass that have arrived verified, waiting to be
  // installed together: (name, path in the holding area).
  std::deque<PendingFile> arrivedFiles_;
  TransferSnapshot currentTransfer_;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace freshen
