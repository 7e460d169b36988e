#pragma once
// The first network step of a run: the manifest is fetched with a time suffix
// (so no cache answers with an old one) into the staging folder, its signature
// is checked when a public key is set, a release older than the installed one or
// expired is refused, and what changed against the installed copy is condensed
// into ManifestFlags.

#include <cstdint>
#include <string>

#include "engine/installation.h"
#include "engine/run_environment.h"
#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/result.h"

namespace freshen {

// Which version keys changed against the installed manifest, and the values the
// later stages need.
struct ManifestFlags {
  bool fullUpdate = false;              // the package version changed
  bool directoryTaskRequested = false;  // the cache-reset mark changed
  bool fileListChanged = false;         // the file list's version changed
  int32_t updateVersion = 0;            // number that names the update package
  int32_t updateSizeKb = 0;             // expected package size in KiB
  std::string serverUrl;                // prefix of every later download; empty when the manifest has none
  std::string packageHash;              // SHA-256 of the package when the manifest carries it

  friend bool operator==(const ManifestFlags&, const ManifestFlags&) = default;
};

struct ManifestCheck {
  Manifest manifest;    // as fetched; staged at Installation::StagedManifestPath()
  KeyValueMap changes;  // entries that differ from the installed copy or that it lacks
  ManifestFlags flags;
};

// Reads the installed manifest, fetches the server's and compares them. On any
// failure (transfer, signature, an empty, older or expired manifest) nothing is
// left staged and the cause names the URL.
Result<ManifestCheck> CheckManifest(RunEnvironment& env, const Installation& installation);

}  // namespace freshen
