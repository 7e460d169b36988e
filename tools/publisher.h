#pragma once
// Publishing a release: everything is checked before anything is written; the
// release is then staged in OUT under temporary names and moved into place by
// renames, the manifest last, so a server never serves a manifest naming files
// that are not there yet.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/status.h"
#include "tools/publish_options.h"
#include "tools/release_scan.h"

namespace freshen {

// What CheckRelease found and WriteRelease writes.
struct ReleasePlan {
  std::vector<ReleaseFile> files;
  std::map<std::string, std::string> linkFiles;  // link name -> the file of the release it resolves to
  std::string outDir;                            // OUT, ending with "/"
  std::string serverPath;                        // relative to OUT, ending with "/" (the manifest's `url`)
  std::string manifestPath;                      // OUT + manifest name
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
// unreadable DIR, any file ScanRelease refuses, a link that does not lead to a
// file of the release (resolved as ResolveLinks does: absolute, leaving DIR,
// looping, to a folder), a file list larger than clients accept (kListSizeCap)
// or an index larger than kIndexSizeCap, OUT inside DIR, DIR inside the folder
// the files go to, a server path or manifest name that is not a plain relative
// name of URL-safe characters, a release name that would overwrite the file
// list, the index or the package, and a target whose place in OUT is taken by a
// folder (or whose folder's place is taken by a file).
Status CheckRelease(const PublishOptions& options, ReleasePlan& plan);

// Clients cap the file list at kListSizeCap and the index at kIndexSizeCap
// whatever a manifest says, so a release whose list or index would be larger
// could never be installed: refused, saying how large it would be.
Status CheckReleaseSizes(const std::vector<ReleaseFile>& files);

// Writes the plan into OUT: every file, and for each link the bytes it resolves
// to under its own name (what a client reading only the list installs); the list;
// the release index (kind, size, mode, link target) and its manifest keys; the
// package, which keeps modes and holds links as links. A failure before the
// first rename leaves OUT as it was; a failure after it leaves the earlier
// manifest in place.
Status WriteRelease(const ReleasePlan& plan, PublishReport& report);

// The summary printed after publishing.
std::string DescribeReport(const PublishReport& report);

}  // namespace freshen
