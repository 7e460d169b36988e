/*
 * Fetches the server's manifest into staging and checks its signature when a public key is set. It
 * then loads that manifest together with the installed one to compare them, refuses a release that
 * is empty, older or expired, and condenses the changed entries into ManifestFlags. Progress for
 * the step is begun before the fetch and ended with its result. On refusal the staged manifest is
 * deleted so that no later stage can install it. An accepted release that expires within two weeks
 * is logged as a warning.
 */
#include "engine/manifest_check.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/signature.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr uint64_t kSignatureSizeCap = 1024;
// Time enough for someone reading the log to have the publisher publish again.
constexpr int64_t kExpiryWarningS = 14 * 24 * 3600;

// Portable: no gmtime_r on every platform the engine builds for.
std::string UtcDate(int64_t unixSeconds) {
  using namespace std::chrono;
  // Flooring to days gives that day's midnight, and the remainder is the time of day: 90061 gives
  // 1970-01-02 01:01 UTC.
  const sys_seconds when{seconds{unixSeconds}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char text[40];
  // The longest expected text is about 20 characters; snprintf truncates rather than overrun the
  // buffer.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()));
  return text;
}

// A release that is older than the installed one, or expired, is refused even
// when signed: a replayed manifest must not roll the program back or freeze it.
Status CheckFreshness(const Manifest& offered, const Manifest& installed, int64_t now) {
  // With no installed sequence any offer passes; otherwise an offer without one counts as 0, so
  // against installed 5 it is refused, while an equal 5 passes.
  if (installed.sequence) {
    const int64_t have = *installed.sequence;
    const int64_t offer = offered.sequence.value_or(0);
    if (offer < have) {
      return Status::Fail("the server offers release " + std::to_string(offer) + ", older than the installed " +
                          std::to_string(have));
    }
  }
  // An offer without an expiry never expires; the comparison is strict, so at exactly the expiry
  // second it still passes.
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
  // Without a public key, the fetch alone decides.
  if (env.settings.publicKey.empty()) return Status::Ok();

  const std::string signaturePath = stagedPath + kSignatureSuffix;
  Status signature =
      env.downloader.Fetch(signatureUrl, signaturePath, {.sizeCap = kSignatureSizeCap, .deadlineS = kManifestDeadlineS})
          .status();
  // The signature is checked only if its own fetch succeeded, over the bytes staged on disk, the
  // same bytes loaded below.
  if (signature) {
    signature = VerifySignature(env.settings.publicKey, ReadWholeFile(stagedPath).value_or(""),
                                ReadWholeFile(signaturePath).value_or(""));
  }
  // The signature file is removed whether it verified or not, and any removal error is ignored.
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
  // The time in the query makes each run's URL distinct; the signature URL gets the same suffix
  // after the signature suffix.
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
  // The records are loaded even after a failed fetch; status then already holds the failure and
  // the checks below are skipped.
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
  // The release number is reported only for an accepted manifest.
  if (status) env.progress.SetRelease(manifest.sequence.value_or(0));
  env.progress.End(status.ok());
  if (!status) {
    // Nothing of a refused manifest may be installed later.
    std::error_code ec;
    fs::remove(PathFromUtf8(stagedPath), ec);
    return status;
  }
  // An expired release was refused above, so the difference is not negative here; the days are
  // truncated, so 1,000,000 seconds shows as 11.
  if (manifest.expires && *manifest.expires - now < kExpiryWarningS) {
    LogWarning("the server's release expires at " + UtcDate(*manifest.expires) + ", in " +
               std::to_string((*manifest.expires - now) / 86400) +
               " days: once it has, no update is installed until the publisher publishes again");
  }
  ManifestCheck check;
  // The changes come from the records before the manifest is moved; FlagsOf copies what it needs
  // before the move below.
  check.changes = records.ChangedEntries();
  check.flags = FlagsOf(manifest, check.changes, server);
  check.manifest = std::move(manifest);
  return check;
}

}  // namespace freshen
