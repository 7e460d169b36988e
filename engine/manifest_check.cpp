// Fetches the manifest with a time suffix (so no cache answers with an old one)
// and condenses what changed against the installed copy into ManifestFlags.

#include <ctime>

#include "engine/update_context.h"
#include "services/log_line.h"
#include "services/paths.h"

namespace freshen {

ManifestFlags UpdateContext::CheckManifest() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string url = serverUrl_ + manifestName_ + "?t=" + std::to_string(now);
  const std::string stagedPath = StagingDirectory() + localManifestName_;

  manifestStatus_ = downloader_.Fetch(url, stagedPath, kListSizeCap);
  KeyValueFile manifest;
  manifest.LoadNew(stagedPath);
  manifest.LoadInstalled(baseDir_ + localManifestName_);
  manifestChanges_ = manifest.ChangedEntries();
  manifestEntries_ = manifest.Entries;
  if (!manifestStatus_) {
    manifestStatus_ = Status::Fail("manifest " + url + ": " + manifestStatus_.cause());
  } else if (manifestEntries_.empty()) {
    manifestStatus_ = Status::Fail("manifest " + url + " holds no entries");
  }

  ManifestFlags flags;
  flags.fullUpdate = manifestChanges_.contains(kUpdateVersionKey);
  flags.directoryTaskRequested = manifestChanges_.contains(kDirectoryTaskKey);
  flags.fileListChanged = manifestChanges_.contains(kFileListVersionKey);
  const auto& entries = manifest.Entries;
  if (const auto size = entries.find(kUpdateSizeKey); size != entries.end()) flags.updateSizeKb = NumberOf(size->second);
  if (const auto version = entries.find(kUpdateVersionKey); version != entries.end()) {
    flags.updateVersion = NumberOf(version->second);
  }
  if (const auto server = entries.find(kServerKey); server != entries.end()) {
    flags.serverUrl = ResolveServerUrl(configuredServerUrl_, server->second);
  }
  if (const auto hash = entries.find(kPackageHashKey); hash != entries.end()) flags.packageHash = hash->second;

  serverUrl_ = flags.serverUrl;
  manifestFlags_ = flags;
  return flags;
}

}  // namespace freshen
