/*
 * Reads the release published before this one, either from a local output folder or from a live
 * server over HTTP. It collects the manifest, the index the manifest names and the kept release
 * records, ordered by sequence. FromFolder and FromUrl build the object and fill notes_ with
 * problems that only cost patches. Version then supplies a hash-checked local copy of a file
 * version. It looks first in the version store through BlobPath, and otherwise takes the published
 * release's own copy. That copy is linked, copied or downloaded to a scratch path, so it outlives
 * the new release.
 */
#include "tools/earlier_release.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "services/paths.h"
#include "services/read_file.h"
#include "services/release_format.h"
#include "services/sha256.h"
#include "services/string_sink.h"
#include "tools/publish_files.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kVersionsFolder[] = "versions/";
constexpr char kReleasesFolder[] = "releases/";
constexpr char kRecordSuffix[] = ".txt";
// Seconds allowed for each manifest or index download in FromUrl; the file downloads in Version
// pass only a size cap.
constexpr long kFetchDeadlineS = 300;

// The manifest's `url` as a folder below the manifest's own folder, or nothing.
std::optional<std::string> LocalServerPath(const KeyValueMap& manifest) {
  const auto url = manifest.find(kServerKey);
  // The url must end in "/". The slash is dropped for the IsPlainRelativeName check and put back,
  // so serverRoot_ (root plus this path) also ends in "/".
  if (url == manifest.end() || url->second.empty() || url->second.back() != '/') return std::nullopt;
  std::string path = url->second;
  path.pop_back();
  if (!IsPlainRelativeName(path)) return std::nullopt;
  return path + "/";
}

int64_t SequenceOf(const KeyValueMap& manifest) {
  const auto found = manifest.find(kSequenceKey);
  // A missing key gives 0, and a negative number is clamped to 0.
  return found == manifest.end() ? 0 : std::max<int64_t>(0, LongNumberOf(found->second));
}

}  // namespace

// Relative to the server path: the delta folder name, then "versions/", then the hash.
std::string VersionBlobName(const std::string& sha256) {
  return std::string(kDeltaFolderName) + kVersionsFolder + sha256;
}

// For example, sequence 12 gives the delta folder name followed by "releases/12.txt".
std::string ReleaseRecordName(int64_t sequence) {
  return std::string(kDeltaFolderName) + kReleasesFolder + std::to_string(sequence) + kRecordSuffix;
}

std::optional<int64_t> SequenceOfRecord(const std::string& fileName) {
  if (!fileName.ends_with(kRecordSuffix)) return std::nullopt;
  // sizeof counts the terminating NUL, hence the minus one; "12.txt" leaves "12".
  const std::string digits = fileName.substr(0, fileName.size() - (sizeof kRecordSuffix - 1));
  // A leading zero is refused, so each sequence has a single record name and "012.txt" is skipped.
  // At most 18 digits keeps std::stoll below the int64 limit, so it cannot throw on overflow.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(digits);
}

Status LinkOrCopy(const std::string& from, const std::string& to, bool* copied) {
  // The parent folder is made first because both the link and the copy need it.
  if (Status made = EnsureDirectory(ParentOf(to)); !made) return made;
  if (MakeHardLink(from, to)) return Status::Ok();
  // `copied` is only ever set to true here, never reset, so the caller starts it at false and can
  // pass it over many calls.
  if (copied) *copied = true;
  std::error_code ec;
  // copy_file with default options fails when `to` already exists, and that comes back as a
  // failure.
  fs::copy_file(PathFromUtf8(from), PathFromUtf8(to), ec);
  if (ec) return Status::Fail("cannot copy " + from + " to " + to + ": " + ec.message());
  return Status::Ok();
}

int64_t EarlierRelease::sequence() const { return SequenceOf(manifest_); }

Result<EarlierRelease> EarlierRelease::FromFolder(const std::string& folder, const std::string& manifestName) {
  EarlierRelease release;
  // The root is made to end in "/" so names can be appended. An empty folder stays empty, so paths
  // are relative to the working directory.
  const std::string root = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  release.origin_ = root;
  std::error_code ec;
  // No manifest (or an error while checking) is not a failure: the release stays empty and
  // present() is false.
  if (!fs::exists(PathFromUtf8(root + manifestName), ec)) return release;
  auto manifest = ReadListFile(root + manifestName);
  if (!manifest) return Status::Fail("cannot read the manifest already published at " + root + manifestName);
  release.manifest_ = std::move(*manifest);
  const auto serverPath = LocalServerPath(release.manifest_);
  if (!serverPath) {
    release.notes_.push_back("the manifest " + root + manifestName +
                             " names no server path below its folder: no patches from its release");
    return release;
  }
  release.serverRoot_ = root + *serverPath;

  const int64_t published = release.sequence();
  // An unreadable index is taken as empty text. It must still pass the hash and parse checks below
  // before it is used.
  const std::string indexText = ReadWholeFile(release.serverRoot_ + kRemoteIndexName).value_or("");
  const auto indexHash = release.manifest_.find(kIndexHashKey);
  auto index = ParseReleaseIndex(indexText);
  // All three must agree: the manifest names a hash, that hash is of these exact bytes, and the
  // bytes parse. Otherwise published_ stays empty.
  if (indexHash != release.manifest_.end() && indexHash->second == Sha256Hex(indexText) && index) {
    release.published_ = *index;
  } else {
    release.notes_.push_back("the index in " + release.serverRoot_ +
                             " is not the one its manifest names (a publish that did not finish?): no "
                             "patches from that release's files");
  }

  const std::string records = release.serverRoot_ + kDeltaFolderName + kReleasesFolder;
  // With the error_code form, a missing records folder ends the loop at once with no records
  // instead of throwing.
  for (const auto& entry : fs::directory_iterator(PathFromUtf8(records), ec)) {
    const std::string fileName = Utf8FromPath(entry.path().filename());
    const auto sequence = SequenceOfRecord(fileName);
    // Newer than the manifest: written by a publish that was stopped before its manifest.
    if (!sequence || *sequence > published) continue;
    const std::string recordPath = records + fileName;
    const auto text = ReadWholeFile(recordPath);
    // An unreadable file becomes a failed Result, so one note path covers both failures.
    auto kept = text ? ParseReleaseIndex(*text) : Result<ReleaseIndex>(Status::Fail("unreadable"));
    if (!kept) {
      release.notes_.push_back("skipped the kept release " + recordPath + ": " + kept.cause());
      continue;
    }
    release.releases_.push_back({*sequence, std::move(*kept), *text});
  }
  // Directory order is unspecified, so the records are sorted ascending by sequence.
  std::sort(release.releases_.begin(), release.releases_.end(),
            [](const KeptRelease& a, const KeptRelease& b) { return a.sequence < b.sequence; });
  // A folder published before releases were kept: its own index is the one release there is.
  const bool recorded = !release.releases_.empty() && release.releases_.back().sequence == published;
  // Appending last keeps the order ascending, because every record newer than `published` was
  // skipped. Nothing is added when published_ is empty, that is, when its index failed the checks.
  if (!recorded && !release.published_.entries.empty()) {
    release.releases_.push_back({published, release.published_, indexText});
  }
  return release;
}

Result<EarlierRelease> EarlierRelease::FromUrl(const std::string& serverUrl, const std::string& manifestName) {
  const auto base = NormalizeServerUrl(serverUrl);
  // An unusable --previous URL refuses the whole release, unlike the folder case, which only adds
  // notes.
  if (!base) return Status::Fail("--previous " + serverUrl + ": " + base.cause());
  EarlierRelease release;
  release.origin_ = *base;
  // Kept for the Version calls later, which fetch files from the same server.
  release.downloader_ = std::make_shared<Downloader>();
  StringSink manifestText;
  const std::string manifestUrl = *base + manifestName;
  if (Status got = release.downloader_->Download(manifestUrl, manifestText,
                                                 TransferLimits{.sizeCap = kListSizeCap, .deadlineS = kFetchDeadlineS});
      !got) {
    return Status::Fail("cannot fetch the live release's manifest " + manifestUrl + ": " + got.cause());
  }
  release.manifest_ = ParseRecords(manifestText.text);
  // Unlike FromFolder, where a missing manifest gives an empty release, an empty live manifest is
  // refused.
  if (release.manifest_.empty())
    return Status::Fail("the live release's manifest " + manifestUrl + " holds no entries");

  const auto server = release.manifest_.find(kServerKey);
  const auto indexHash = release.manifest_.find(kIndexHashKey);
  // Without a server path or an index hash, the release keeps only its manifest; releases_ stays
  // empty.
  if (server == release.manifest_.end() || indexHash == release.manifest_.end()) {
    release.notes_.push_back("the live release " + manifestUrl + " has no release index: no patches from it");
    return release;
  }
  // The server value may be relative to the manifest's folder; ResolveServerUrl joins it to the
  // base.
  release.prefixUrl_ = ResolveServerUrl(*base, server->second);
  StringSink indexText;
  const std::string indexUrl = release.prefixUrl_ + kRemoteIndexName;
  if (Status got = release.downloader_->Download(
          indexUrl, indexText, TransferLimits{.sizeCap = kIndexSizeCap, .deadlineS = kFetchDeadlineS});
      !got) {
    return Status::Fail("cannot fetch the live release's index " + indexUrl + ": " + got.cause());
  }
  // The hash is checked before parsing, so only the exact index the manifest names is used.
  if (Sha256Hex(indexText.text) != indexHash->second) {
    return Status::Fail("the live release's index " + indexUrl + " is not the one its manifest names");
  }
  auto index = ParseReleaseIndex(indexText.text);
  if (!index) return Status::Fail("the live release's index " + indexUrl + ": " + index.cause());
  release.published_ = *index;
  // Over HTTP, only the live release itself is kept, since no older records are fetched.
  release.releases_.push_back({release.sequence(), std::move(*index), indexText.text});
  return release;
}

std::string EarlierRelease::BlobPath(const std::string& blobName) const {
  // serverRoot_ is empty for URL releases and for folders without a usable server path, so these
  // never offer stored blobs.
  if (serverRoot_.empty()) return {};
  std::error_code ec;
  const std::string path = serverRoot_ + blobName;
  return fs::is_regular_file(PathFromUtf8(path), ec) ? path : std::string();
}

Result<std::string> EarlierRelease::Version(const std::string& name, const std::string& sha256,
                                            const std::string& scratchPath) {
  // A patch made from other bytes than its name says would fail on every client.
  if (std::string stored = BlobPath(VersionBlobName(sha256)); !stored.empty()) {
    // A stored version is re-hashed on each call before a patch may be made from it.
    if (HashFile(stored) == sha256) return stored;
    notes_.push_back("the kept version " + stored + " was changed in place: no patch from it");
    return std::string();
  }
  const IndexEntry* entry = published_.Find(name);
  // Beyond the store, only the published release's own entry can help: a regular file under the
  // same name with the same hash.
  if (!entry || entry->kind != EntryKind::kFile || entry->sha256 != sha256) return std::string();
  std::error_code ec;
  if (fs::exists(PathFromUtf8(scratchPath), ec)) return scratchPath;  // brought for another name of the same content
  if (Status made = EnsureDirectory(ParentOf(scratchPath)); !made) return made;
  if (downloader_) {
    const auto url = BuildDownloadUrl(prefixUrl_, name, sha256);
    if (!url) return url.status();
    // The cap is the size the index gives, so a longer body fails the fetch. The fetched bytes'
    // hash is then compared below.
    const auto fetched = downloader_->Fetch(*url, scratchPath, TransferLimits{.sizeCap = entry->size});
    if (!fetched) return Status::Fail("cannot fetch the live release's " + name + ": " + fetched.cause());
    if (*fetched != sha256) {
      // The bad download is removed so that a later call's exists check does not return unverified
      // bytes.
      fs::remove(PathFromUtf8(scratchPath), ec);
      notes_.push_back("the live release's " + name + " is not the version its index names: no patch from it");
      return std::string();
    }
    return scratchPath;
  }
  // The served copy may have been replaced by a publish that did not finish.
  const std::string served = serverRoot_ + name;
  // The served copy is hashed first. Linking it then lets the version survive when the new release
  // replaces the served file.
  if (HashFile(served) != sha256) return std::string();
  if (Status linked = LinkOrCopy(served, scratchPath); !linked) return linked;
  return scratchPath;
}

}  // namespace freshen
