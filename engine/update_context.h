#pragma once
// One update run: settle the installation folder, check the installed files
// and the manifest, decide, fetch by one route, and install the new file list
// and manifest only once the update they describe has fully succeeded, so that
// a failed run is retried by the next one. The stages are free functions that
// take values and return values (manifest_check.h, update_decision.h,
// file_update_pass.h, pending_downloads.h, package_download.h); this class
// owns what a run needs and runs them in order.
//
// Threads: built and destroyed on one thread; Run() on the worker thread.
// RequestStop() may be called from any thread.

#include <atomic>
#include <string>

#include "engine/update_check.h"
#include "engine/update_sink.h"
#include "services/downloader.h"
#include "services/settings.h"

namespace freshen {

enum class RunMode {
  kUpdate,  // check the manifest and installed files, fetch what changed
  kVerify,  // also rehash every installed file and repair what differs from the release
};

class UpdateContext {
 public:
  // `sink` and `notifier` may be null (nothing is told). `moduleDirectory` is the
  // program's own folder ending with "/" (empty: taken from /proc/self/exe).
  UpdateContext(const UpdaterSettings& settings, UpdateSink* sink, Notifier* notifier, std::string moduleDirectory = {},
                RunMode mode = RunMode::kUpdate);
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  // The whole run, once. Tells the sink its result, also when it failed.
  RunResult Run();

  // Instead of Run(): what a run would fetch (engine/update_check.h), with no
  // write to the installation. The sink sees the transfers it makes.
  CheckResult Check();

  // Any thread: ends the run at the next transfer or file boundary; a running
  // transfer aborts and leaves no partial file.
  void RequestStop();

  // The installation folder; settled by Run(), read by the hand-over after it.
  const std::string& baseDir() const { return baseDir_; }

 private:
  RunResult Update(const std::string& baseDir);

  const UpdaterSettings& settings_;
  UpdateSink* sink_;
  Notifier* notifier_;
  std::string moduleDirectory_;
  RunMode mode_;
  Downloader downloader_;
  std::atomic<bool> stopRequested_{false};
  std::string baseDir_;
};

}  // namespace freshen
