#pragma once
// The cheaper forms a release offers for its files: each file compressed, and
// patches from the versions the last K releases held under the same name. All
// are static files named by content below the server path (services/
// release_format.h), so a publish only ever adds new names beside the old ones.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/release_index.h"
#include "services/result.h"
#include "tools/earlier_release.h"
#include "tools/publish_progress.h"

namespace freshen {

// What a file is on offer as, beside its raw bytes.
struct Offers {
  std::optional<uint64_t> compressedSize;
  std::vector<PatchOffer> patches;  // sorted by source hash

  friend bool operator==(const Offers&, const Offers&) = default;
};

// Which of the forms made for a file of `rawSize` bytes are worth a client's
// while: the compressed file when smaller than the raw one; each patch when
// smaller than the cheapest whole form (the compressed file, or the raw one when
// none is offered).
Offers ChooseOffers(uint64_t rawSize, std::optional<uint64_t> compressedSize, std::vector<PatchOffer> patches);

// A file of the new release, its bytes already staged.
struct DeltaFile {
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  std::string stagedPath;
};

// Where the delta work goes and what it may reuse.
struct DeltaSetting {
  std::string serverRoot;   // OUT + server path, ending "/": where blobs are placed
  std::string stagingRoot;  // a folder in OUT's staging, ending "/": new blobs are made below it
  int32_t keepReleases = 3;
  int64_t sequence = 0;  // the new release's
  unsigned workers = 1;  // files compressed at once
};

struct DeltaResult {
  std::map<std::string, Offers> offers;  // by file hash
  // Blobs staged below stagingRoot, by their name relative to the server path,
  // to be moved into place before the manifest names them.
  std::set<std::string> staged;
  // The kept releases before the new one, oldest first (the new one makes K).
  std::vector<KeptRelease> window;
  uint64_t madeBytes = 0;       // bytes of new compressed files and patches
  bool versionsCopied = false;  // the file system refused hard links: kept versions are copies
  size_t madeCount = 0;
  size_t reusedCount = 0;
};

// Makes the offers for `files`: a content already published in a kept release
// keeps its blobs (nothing is compressed again), and gains patches only from
// versions that came after it was first kept; a new content is compressed,
// and patched from every other version its name had in the kept releases that
// is still to be had. Also stages the versions the next publish makes patches
// from. Fails only when a blob cannot be written.
Result<DeltaResult> MakeOffers(const std::vector<DeltaFile>& files, EarlierRelease& earlier,
                               const DeltaSetting& setting, const PublishProgressFn& progress);

// Every blob a kept release needs, by name relative to the server path: its
// record, the versions of its files, and the compressed files and patches its
// index offers.
std::set<std::string> NeededBlobs(const KeptRelease& release);

}  // namespace freshen
