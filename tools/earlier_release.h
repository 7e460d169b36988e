#pragma once
// The release published before this one, as far as publishing needs it: its
// manifest (the sequence to continue, the package number to keep), the releases
// whose file versions are kept to make patches from, and where their blobs are.
// It is read from OUT itself, from an earlier OUT folder (--previous DIR), or
// from the live release over HTTP (--previous URL).
//
// Beside the blobs clients fetch, the delta folder keeps what only the publisher
// reads, named so that no client name can take its place:
//   freshen-delta/versions/<sha256>       a file version, to make patches from
//   freshen-delta/releases/<sequence>.txt the index of a kept release

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/downloader.h"
#include "services/key_value_file.h"
#include "services/release_index.h"
#include "services/result.h"

namespace freshen {

std::string VersionBlobName(const std::string& sha256);
std::string ReleaseRecordName(int64_t sequence);
// The sequence a release record's name carries (name relative to the delta folder's "releases/").
std::optional<int64_t> SequenceOfRecord(const std::string& fileName);

struct KeptRelease {
  int64_t sequence = 0;
  ReleaseIndex index;
  std::string indexText;
};

class EarlierRelease {
 public:
  // Nothing published yet: no manifest, no releases.
  EarlierRelease() = default;

  // The release in `folder` (an OUT), or none when it has no manifest. Refused: a
  // manifest that cannot be read, or whose `url` is not a folder below `folder`.
  // Kept release records that cannot be read, or that are newer than the manifest
  // (left by a publish that never finished), are skipped with a note.
  static Result<EarlierRelease> FromFolder(const std::string& folder, const std::string& manifestName);

  // The live release at `serverUrl` (the folder of the manifest): its manifest and
  // index are fetched now, files only when Version() asks. Refused: a URL that is
  // not http(s), a manifest or index that cannot be fetched, an index that does
  // not match the manifest's index_hash. The signature is not checked: whatever
  // is taken from here is named by the hash it was checked against.
  static Result<EarlierRelease> FromUrl(const std::string& serverUrl, const std::string& manifestName);

  bool present() const { return !manifest_.empty(); }
  const KeyValueMap& manifest() const { return manifest_; }
  // The published release's sequence; 0 when none or not given.
  int64_t sequence() const;
  // Ascending by sequence; the published release last, when its index could be read.
  const std::vector<KeptRelease>& releases() const { return releases_; }
  // Where the release was read from, for messages.
  const std::string& origin() const { return origin_; }
  // Problems met that cost patches, not the release; for the terminal.
  const std::vector<std::string>& notes() const { return notes_; }

  // A local file holding blob `blobName` (relative to the server path, as
  // CompressedBlobName gives it), or empty when this release has none there.
  std::string BlobPath(const std::string& blobName) const;

  // A local file holding the version `sha256` of `name`, its hash checked: from
  // the version store, else the published release's own copy of `name` when its index says it has
  // that hash (read from the folder and hashed, or fetched and checked), which is
  // then linked or written at `scratchPath` so that it survives the new release.
  // Empty when the version is not to be had.
  Result<std::string> Version(const std::string& name, const std::string& sha256, const std::string& scratchPath);

 private:
  KeyValueMap manifest_;
  std::string origin_;
  std::string serverRoot_;  // local folder of the server path, ending "/"; empty: none
  std::string prefixUrl_;   // the server path's URL, for --previous URL
  std::shared_ptr<Downloader> downloader_;
  ReleaseIndex published_;  // the index the manifest names
  std::vector<KeptRelease> releases_;
  std::vector<std::string> notes_;
};

// Links `from` at `to` (a new name), or copies it where a link cannot be made
// (another file system, or one without hard links); `copied` tells which.
Status LinkOrCopy(const std::string& from, const std::string& to, bool* copied = nullptr);

}  // namespace freshen
