#pragma once
// What every stage of an update run is handed: the settings, the transfer
// service, where progress goes, who to tell what a person must read, the stop
// request and the clock. Built once per run by the driver (or by a test); the
// stages share nothing else.

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/progress_reporter.h"
#include "engine/update_sink.h"
#include "services/downloader.h"
#include "services/settings.h"

namespace freshen {

// How long the small documents of a release may take in all: a server that
// sends them slowly enough to pass the minimum speed still ends.
inline constexpr long kManifestDeadlineS = 60;
inline constexpr long kDocumentDeadlineS = 300;

struct RunEnvironment {
  const UpdaterSettings& settings;
  Downloader& downloader;
  ProgressReporter& progress;
  Notifier* notifier;  // may be null
  const std::atomic<bool>& stop;
  std::function<int64_t()> now;  // Unix seconds

  bool Stopping() const { return stop.load(); }
};

// The system clock, for RunEnvironment::now.
int64_t SystemNow();

}  // namespace freshen
