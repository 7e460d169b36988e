#pragma once
// The command line of freshen-publish, split by us (no shell) into what to do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/status.h"
#include "services/windows_names.h"

namespace freshen {

inline constexpr char kDefaultManifestName[] = "manifest.txt";
inline constexpr char kDefaultServerPath[] = "files/";
// A year: a small publisher who releases twice a year never strands a client,
// while a replayed manifest still stops working in the end (docs/security.md).
inline constexpr int32_t kDefaultExpiresDays = 365;
// Releases whose file versions stay in OUT to make patches from; older ones go.
inline constexpr int32_t kDefaultKeepReleases = 3;
inline constexpr int32_t kMaxKeepReleases = 100;

struct PublishOptions {
  std::string from;                       // folder of the release
  std::string to;                         // folder a web server serves
  std::optional<int32_t> packageVersion;  // absent: keep the published one, or 1
  std::string serverPath = kDefaultServerPath;
  std::string manifestName = kDefaultManifestName;
  bool clearCache = false;  // write a fresh `clearcache` value
  std::string signKey;      // private key file; empty: the release is not signed
  int32_t expiresDays = kDefaultExpiresDays;
  std::optional<int64_t> sequence;  // absent: one more than the release before, else the clock
  int32_t keepReleases = kDefaultKeepReleases;
  std::string previous;  // an earlier published folder or the live release's URL; empty: none
  std::string keyOut;    // keygen: where the new private key goes
  // Refuse names Windows cannot hold; always so in the Windows build, whose file system holds none.
  bool forWindows = kWindowsNames;
};

// `keygen --out KEYFILE` makes a signing key; anything else publishes.
enum class PublishCommand { kPublish, kKeygen, kHelp, kVersion };

// Reads the arguments after the program name. "--name value" and "--name=value"
// both work. Fails on unknown options, missing values, a package version that is
// not a positive 32-bit number, a sequence that is not a positive 64-bit number,
// a count of releases to keep outside 1 to kMaxKeepReleases, and a missing
// --from or --to; only then is `options` incomplete.
Status ParsePublishArguments(const std::vector<std::string>& args, PublishCommand& command, PublishOptions& options);

std::string PublishUsageText();

}  // namespace freshen
