#include "engine/update_context.h"

#include <cctype>
#include <climits>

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

bool IsReservedName(const std::string& safeName) {
  const std::string hold(kHoldDirectoryName, sizeof(kHoldDirectoryName) - 2);  // without the "/"
  return safeName == kListFileName || safeName == kPackageListName || safeName == kAuxiliaryFileName ||
         safeName.rfind("freshen-", 0) == 0 || safeName == hold || safeName.rfind(hold + "/", 0) == 0;
}

int32_t NumberOf(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t number = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    number = number * 10 + (value[i] - '0');
    if (number > static_cast<int64_t>(INT32_MAX) + 1) break;  // saturated either way
  }
  if (negative) return number > static_cast<int64_t>(INT32_MAX) ? INT32_MIN : static_cast<int32_t>(-number);
  return number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number);
}

}  // namespace freshen
