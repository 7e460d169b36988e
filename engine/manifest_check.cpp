// Fetches the manifest with a time suffix (so no cache answers with an old one),
// checks that the publisher signed it and that it is neither older than the
// installed release nor expired, and condenses what changed against the
// installed copy into ManifestFlags.

#include <ctime>
#include <filesystem>

#include "engine/update_context.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/signature.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr uint64_t kSignatureSizeCap = 1024;

// A release that is older than the installed one, or expired, is refused even
// when signed: a replayed manifest must not roll the program back or freeze it.
Status CheckFreshness(const KeyValueMap& manifest, const KeyValueMap& installed, int64_t now) {
  const auto sequence = manifest.find(kSequenceKey);
  const auto installedSequence = installed.find(kSequenceKey);
  if (installedSequence != installed.end()) {
    const int64_t have = LongNumberOf(installedSequence->second);
    const int64_t offered = sequence == manifest.end() ? 0 : LongNumberOf(sequence->second);
    if (offered < have) {
      return Status::Fail("the server offers release " + std::to_string(offered) + ", older than the installed " +
                          std::to_string(have));
    }
  }
  if (const auto expires = manifest.find(kExpiresKey); expires != manifest.end()) {
    const int64_t deadline = LongNumberOf(expires->second);
    if (now > deadline) return Status::Fail("the release expired at " + std::to_string(deadline) + " (Unix time)");
  }
  return Status::Ok();
}

}  // namespace

Status UpdateContext::FetchManifest(const std::string& url, const std::string& stagedPath) {
  auto fetched = downloader_.Fetch(url, stagedPath, kListSizeCap);
  if (!fetched) return Status::Fail("manifest " + url + ": " + fetched.cause());
  if (settings_.publicKey.empty()) return Status::Ok();

  const std::string signatureUrl = serverUrl_ + manifestName_ + kSignatureSuffix + url.substr(url.rfind('?'));
  const std::string signaturePath = stagedPath + kSignatureSuffix;
  Status signature = downloader_.Fetch(signatureUrl, signaturePath, kSignatureSizeCap).status();
  if (signature) {
    signature = VerifySignature(settings_.publicKey, ReadWholeFile(stagedPath).value_or(""),
                                ReadWholeFile(signaturePath).value_or(""));
  }
  std::error_code ec;
  fs::remove(signaturePath, ec);
  if (!signature) return Status::Fail("manifest " + url + " is not signed by the publisher: " + signature.cause());
  return Status::Ok();
}

ManifestFlags UpdateContext::CheckManifest() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string url = serverUrl_ + manifestName_ + "?t=" + std::to_string(now);
  const std::string stagedPath = StagingDirectory() + localManifestName_;
  const std::string installedPath = baseDir_ + localManifestName_;

  KeyValueFile manifest;
  manifestStatus_ = FetchManifest(url, stagedPath);
  manifest.LoadNew(stagedPath);
  manifest.LoadInstalled(installedPath);
  if (manifestStatus_) {
    if (manifest.Entries.empty()) {
      manifestStatus_ = Status::Fail("manifest " + url + " holds no entries");
    } else if (Status fresh = CheckFreshness(manifest.Entries, manifest.Installed(), now); !fresh) {
      manifestStatus_ = Status::Fail("manifest " + url + " refused: " + fresh.cause());
    }
  }
  if (!manifestStatus_) {
    // Counts as not downloaded: no entries, and nothing that could be installed later.
    manifest.Entries.clear();
    std::error_code ec;
    fs::remove(stagedPath, ec);
  }
  manifestChanges_ = manifest.ChangedEntries();
  manifestEntries_ = manifest.Entries;

  ManifestFlags flags;
  flags.fullUpdate = manifestChanges_.contains(kUpdateVersionKey);
  flags.directoryTaskRequested = manifestChanges_.contains(kDirectoryTaskKey);
  flags.fileListChanged = manifestChanges_.contains(kFileListVersionKey);
  const auto& entries = manifest.Entries;
  if (const auto size = entries.find(kUpdateSizeKey); size != entries.end())
    flags.updateSizeKb = NumberOf(size->second);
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

uint64_t UpdateContext::CapFromManifest(const char* key, uint64_t fallback) const {
  const auto found = manifestEntries_.find(key);
  if (found == manifestEntries_.end()) return fallback;
  const int64_t size = LongNumberOf(found->second);
  return size >= 0 ? static_cast<uint64_t>(size) : fallback;
}

}  // namespace freshen
