#include "engine/update_context.h"

#include <algorithm>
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

int64_t LongNumberOf(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  uint64_t number = 0;
  constexpr uint64_t kLimit = uint64_t{INT64_MAX} + 1;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    if (number > kLimit / 10) {  // saturated either way; stop before the product could wrap
      number = kLimit + 1;
      break;
    }
    number = number * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  if (negative) return number >= kLimit ? INT64_MIN : -static_cast<int64_t>(number);
  return number > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(number);
}

int32_t NumberOf(const std::string& value) {
  return static_cast<int32_t>(std::clamp<int64_t>(LongNumberOf(value), INT32_MIN, INT32_MAX));
}

}  // namespace freshen
