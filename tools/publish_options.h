#pragma once
// The command line of freshen-publish, split by us (no shell) into what to do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/status.h"

namespace freshen {

inline constexpr char kDefaultManifestName[] = "manifest.txt";
inline constexpr char kDefaultServerPath[] = "files/";
inline constexpr int32_t kDefaultExpiresDays = 30;

struct PublishOptions {
  std::string from;                       // folder of the release
  std::string to;                         // folder a web server serves
  std::optional<int32_t> packageVersion;  // absent: keep the published one, or 1
  std::string serverPath = kDefaultServerPath;
  std::string manifestName = kDefaultManifestName;
  bool clearCache = false;  // write a fresh `clearcache` value
  std::string signKey;      // private key file; empty: the release is not signed
  int32_t expiresDays = kDefaultExpiresDays;
  std::string keyOut;  // keygen: where the new private key goes
};

// `keygen --out KEYFILE` makes a signing key; anything else publishes.
enum class PublishCommand { kPublish, kKeygen, kHelp, kVersion };

// Reads the arguments after the program name. "--name value" and "--name=value"
// both work. Fails on unknown options, missing values, a package version that is
// not a positive 32-bit number, and a missing --from or --to; only then is
// `options` incomplete.
Status ParsePublishArguments(const std::vector<std::string>& args, PublishCommand& command, PublishOptions& options);

std::string PublishUsageText();

}  // namespace freshen
