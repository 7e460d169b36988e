#include "engine/update_context.h"

#include "services/paths.h"

namespace freshen {

UpdateContext::UpdateContext(const UpdaterSettings& settings, UpdateSink* sink, Notifier* notifier,
                             std::string moduleDirectory)
    : settings_(settings),
      sink_(sink),
      notifier_(notifier),
      moduleDirectory_(std::move(moduleDirectory)),
      downloader_(TransferOptions{settings.connectTimeoutS, settings.lowSpeedTimeoutS}) {
  configuredServerUrl_ = settings.serverUrl;
  serverUrl_ = settings.serverUrl;
  manifestName_ = settings.manifestName;
  localManifestName_ = kLocalManifestPrefix + manifestName_;
}

void UpdateContext::RequestStop() {
  stopRequested_.store(true);
  downloader_.RequestCancel();
}

std::string UpdateContext::StagingDirectory() const { return GetStagingDirectory(baseDir_); }

bool UpdateContext::TakePendingFile(std::string& name, std::string& value) {
  if (pendingFiles_.empty()) {
    name.clear();
    value.clear();
    return false;
  }
  std::tie(name, value) = pendingFiles_.front();
  pendingFiles_.pop_front();
  return true;
}

}  // namespace freshen
