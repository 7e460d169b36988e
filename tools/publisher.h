#pragma once
// Publishing a release: everything is checked before anything is written; the
// release is then staged in OUT under temporary names and moved into place by
// renames, the manifest last, so a server never serves a manifest naming files
// that are not there yet.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/status.h"
#include "tools/earlier_release.h"
#include "tools/publish_options.h"
#include "tools/publish_progress.h"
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
  int64_t sequence = 1;        // see CheckRelease
  int64_t expires = 0;         // Unix seconds
  std::string privatePem;      // signing key; empty: unsigned
  int32_t keepReleases = kDefaultKeepReleases;
  // The release this one follows (from OUT or --previous): its versions and blobs.
  std::shared_ptr<EarlierRelease> earlier = std::make_shared<EarlierRelease>();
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
  int64_t expires = 0;
  bool signed_ = false;
  bool removedSignature = false;  // an earlier release's signature went with it
  size_t compressedCount = 0;     // files on offer compressed
  size_t patchCount = 0;          // patches on offer
  size_t madeCount = 0;           // compressed files and patches made by this publish
  uint64_t madeBytes = 0;
  size_t keptReleases = 0;  // releases whose versions OUT keeps, this one included
  size_t prunedCount = 0;   // blobs no kept release needed any more
  std::vector<std::string> notes;
};

// Checks the options and the release and writes nothing. Refused: a missing or
// unreadable DIR, any file ScanRelease refuses, a link that does not lead to a
// file of the release (resolved as ResolveLinks does: absolute, leaving DIR,
// looping, to a folder), a file list larger than clients accept (kListSizeCap)
// or an index larger than kIndexSizeCap, OUT inside DIR, DIR inside the folder
// the files go to, a server path or manifest name that is not a plain relative
// name of URL-safe characters, a release name that would overwrite the file
// list, the index or the package, a target whose place in OUT is taken by a
// folder (or whose folder's place is taken by a file), a --previous that cannot
// be read, a --sequence not above the published one, and with --for-windows a
// name Windows cannot hold or two names that differ only in case.
// The sequence is --sequence, else one more than the newer of OUT's and
// --previous's release, else the clock (Unix seconds), so that a release built
// into an empty folder still follows the one clients hold. Reading --previous
// URL fetches its manifest and index; nothing is written.
Status CheckRelease(const PublishOptions& options, ReleasePlan& plan);

// Clients cap the file list at kListSizeCap and the index at kIndexSizeCap
// whatever a manifest says, so a release whose list or index would be larger
// could never be installed: refused, saying how large it would be.
Status CheckReleaseSizes(const std::vector<ReleaseFile>& files);

// Writes the plan into OUT: every file, and for each link the bytes it resolves
// to under its own name (what a client reading only the list installs); the list;
// the compressed files and patches (delta_offers.h); the release index (kind,
// size, mode, link target, offers) and its manifest keys; the package, which
// keeps modes and holds links as links.
// One publisher at a time writes into OUT (a lock on the folder; staging left by
// a killed one is removed). Everything is staged first; then the blobs named by
// content are moved into place (new names only: the published release stays
// whole), then the files, list, index, package, signature and the manifest last.
// Only then go an unsigned release's stale signature and the blobs no kept
// release needs. A failure before the first rename leaves OUT as it was; a
// failure after it leaves the earlier manifest in place.
// Test hooks (services/test_hooks.h): "publish-staged", "publish-offers-placed",
// "publish-manifest-placed".
Status WriteRelease(const ReleasePlan& plan, PublishReport& report, const PublishProgressFn& progress = {});

// The summary printed after publishing.
std::string DescribeReport(const PublishReport& report);

}  // namespace freshen
