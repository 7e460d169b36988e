#pragma once
// Publishing a release: everything is checked before anything is written; the
// release is then staged in OUT under temporary names and moved into place by
// renames, the manifest last, so a server never serves a manifest naming files
// that are not there yet.

#include <cstdint>
#include <string>
#include <vector>

#include "services/status.h"
#include "tools/publish_options.h"
#include "tools/release_scan.h"

namespace freshen {

// What CheckRelease found and WriteRelease writes.
struct ReleasePlan {
  std::vector<ReleaseFile> files;
  std::string outDir;        // OUT, ending with "/"
  std::string serverPath;    // relative to OUT, ending with "/" (the manifest's `url`)
  std::string manifestPath;  // OUT + manifest name
  int32_t packageVersion = 1;
  bool clearCache = false;
  std::string lastClearCache;  // `clearcache` of the manifest in OUT, if any
  int64_t sequence = 1;        // one more than the release already in OUT
  int64_t expires = 0;         // Unix seconds
  std::string privatePem;      // signing key; empty: unsigned
};

struct PublishReport {
  size_t fileCount = 0;
  uintmax_t totalBytes = 0;
  std::string packagePath;
  uintmax_t packageBytes = 0;
  int32_t packageVersion = 0;
  std::string manifestPath;
  std::string listHash;
  std::string packageHash;
  int64_t sequence = 0;
  bool signed_ = false;
};

// Checks the options and the release and writes nothing. Refused: a missing or
// unreadable DIR, any file ScanRelease refuses, OUT inside DIR, DIR inside the
// folder the files go to, a server path or manifest name that is not a plain
// relative name of URL-safe characters, a release name that would overwrite the
// file list or the package, and a target whose place in OUT is taken by a folder
// (or whose folder's place is taken by a file).
Status CheckRelease(const PublishOptions& options, ReleasePlan& plan);

// Writes the plan into OUT. A failure before the first rename leaves OUT as it
// was; a failure after it leaves the earlier manifest in place.
Status WriteRelease(const ReleasePlan& plan, PublishReport& report);

// The summary printed after publishing.
std::string DescribeReport(const PublishReport& report);

}  // namespace freshen
