#include "engine/manifest_check.h"

#include <filesystem>

#include "services/paths.h"
#include "services/read_file.h"
#include "services/signature.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr uint64_t kSignatureSizeCap = 1024;

// A release that is older than the installed one, or expired, is refused even
// when signed: a replayed manifest must not roll the program back or freeze it.
Status CheckFreshness(const Manifest& offered, const Manifest& installed, int64_t now) {
  if (installed.sequence) {
    const int64_t have = *installed.sequence;
    const int64_t offer = offered.sequence.value_or(0);
    if (offer < have) {
      return Status::Fail("the server offers release " + std::to_string(offer) + ", older than the installed " +
                          std::to_string(have));
    }
  }
  if (offered.expires && now > *offered.expires) {
    return Status::Fail("the release expired at " + std::to_string(*offered.expires) + " (Unix time)");
  }
  return Status::Ok();
}

// The manifest at `url` staged at `stagedPath`, its signature checked when a key is set.
Status FetchManifest(RunEnvironment& env, const std::string& url, const std::string& signatureUrl,
                     const std::string& stagedPath) {
  auto fetched = env.downloader.Fetch(url, stagedPath, {.sizeCap = kListSizeCap, .deadlineS = kManifestDeadlineS});
  if (!fetched) return Status::Fail("could not reach the update server: manifest " + url + ": " + fetched.cause());
  if (env.settings.publicKey.empty()) return Status::Ok();

  const std::string signaturePath = stagedPath + kSignatureSuffix;
  Status signature =
      env.downloader.Fetch(signatureUrl, signaturePath, {.sizeCap = kSignatureSizeCap, .deadlineS = kManifestDeadlineS})
          .status();
  if (signature) {
    signature = VerifySignature(env.settings.publicKey, ReadWholeFile(stagedPath).value_or(""),
                                ReadWholeFile(signaturePath).value_or(""));
  }
  std::error_code ec;
  fs::remove(PathFromUtf8(signaturePath), ec);
  if (!signature) {
    return Status::Fail("refused the server's release: manifest " + url +
                        " is not signed by the publisher: " + signature.cause());
  }
  return Status::Ok();
}

ManifestFlags FlagsOf(const Manifest& manifest, const KeyValueMap& changes, const std::string& configuredServer) {
  ManifestFlags flags;
  flags.fullUpdate = changes.contains(kUpdateVersionKey);
  flags.directoryTaskRequested = changes.contains(kDirectoryTaskKey);
  // A new index (modes, links) changes the files as much as a new list does.
  flags.fileListChanged = changes.contains(kFileListVersionKey) || changes.contains(kIndexHashKey);
  flags.updateVersion = manifest.packageVersion;
  flags.updateSizeKb = manifest.packageSizeKb;
  flags.serverUrl = ResolveServerUrl(configuredServer, manifest.server);
  flags.packageHash = manifest.packageHash;
  return flags;
}

}  // namespace

Result<ManifestCheck> CheckManifest(RunEnvironment& env, const Installation& installation) {
  const int64_t now = env.now();
  const std::string suffix = "?t=" + std::to_string(now);
  const std::string& server = env.settings.serverUrl;
  const std::string& name = installation.manifestName;
  const std::string url = server + name + suffix;
  const std::string stagedPath = installation.StagedManifestPath();

  ProgressEvent step;
  step.step = Step::kManifest;
  step.name = installation.InstalledManifestPath();
  step.url = url;
  env.progress.Begin(step);

  KeyValueFile records;
  Status status = FetchManifest(env, url, server + name + kSignatureSuffix + suffix, stagedPath);
  records.LoadNew(stagedPath);
  records.LoadInstalled(installation.InstalledManifestPath());
  Manifest manifest = Manifest::FromRecords(records.Entries);
  if (status) {
    if (manifest.empty()) {
      status = Status::Fail("refused the server's release: manifest " + url + " holds no entries");
    } else if (Status fresh = CheckFreshness(manifest, Manifest::FromRecords(records.Installed()), now); !fresh) {
      status = Status::Fail("refused the server's release: manifest " + url + ": " + fresh.cause());
    }
  }
  if (status) env.progress.SetRelease(manifest.sequence.value_or(0));
  env.progress.End(status.ok());
  if (!status) {
    // Nothing of a refused manifest may be installed later.
    std::error_code ec;
    fs::remove(PathFromUtf8(stagedPath), ec);
    return status;
  }
  ManifestCheck check;
  check.changes = records.ChangedEntries();
  check.flags = FlagsOf(manifest, check.changes, server);
  check.manifest = std::move(manifest);
  return check;
}

}  // namespace freshen
