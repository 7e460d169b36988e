/*
 * Builds a run's context, taking the program's folder from the system when none is given, and
 * supplies the system clock the stages read.
 */
#include "engine/update_context.h"

#include <ctime>

#include "engine/run_environment.h"
#include "services/paths.h"

namespace freshen {

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

UpdateContext::UpdateContext(const UpdaterSettings& settings, UpdateSink* sink, Notifier* notifier,
                             std::string moduleDirectory, RunMode mode)
    : settings_(settings),
      sink_(sink),
      notifier_(notifier),
      moduleDirectory_(moduleDirectory.empty() ? ModuleDirectory() : std::move(moduleDirectory)),
      mode_(mode),
      downloader_(TransferOptionsFrom(settings)) {}

void UpdateContext::RequestStop() {
  // The flag ends the stages at their next boundary; cancelling the downloader also breaks off a
  // transfer already running.
  stopRequested_.store(true);
  downloader_.RequestCancel();
}

}  // namespace freshen
