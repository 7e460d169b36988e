#pragma once

#include <cstdint>
#include <string>

namespace freshen {

// What one manifest check found: which version keys changed against the installed
// manifest, and the values later stages need.
struct ManifestFlags {
  bool fullUpdate = false;              // the package version changed (or, set by the driver, files are missing)
  bool directoryTaskRequested = false;  // the cache-reset mark changed
  bool fileListChanged = false;         // the file list's version changed
  int32_t updateVersion = 0;            // number that names the update package
  int32_t updateSizeKb = 0;             // expected package size in KiB
  std::string serverUrl;                // prefix of every later download; empty when the manifest has none
  std::string packageHash;              // SHA-256 of the package when the manifest carries it

  friend bool operator==(const ManifestFlags&, const ManifestFlags&) = default;
};

}  // namespace freshen
