/*
 * Checks a release and writes it into OUT. CheckRelease validates the options, scans DIR, resolves
 * links, reads the earlier release from OUT or --previous, and fills a ReleasePlan with sequence,
 * package version and expiry without writing anything. WriteRelease builds everything in a locked
 * staging folder inside OUT: it copies and hashes each file, then writes the list, index, package,
 * manifest and optional signature. It moves them into place with the manifest last, then prunes
 * delta blobs that no kept release needs. A failure before that last move leaves the published
 * manifest as it was.
 */
#include "tools/publisher.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "services/file_io.h"
#include "services/key_value_file.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/release_index.h"
#include "services/sha256.h"
#include "services/signature.h"
#include "services/test_hooks.h"
#include "services/windows_names.h"
#include "tools/delta_offers.h"
#include "tools/package_writer.h"
#include "tools/publish_files.h"
#include "tools/signing_key.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// Any entry of OUT whose name starts with this is removed when a Staging is made, once the lock is
// held.
constexpr char kStagingPrefix[] = ".freshen-publish-";
// Subfolder of the staging folder given to the delta work as its staging root; names below it
// match names below the server path.
constexpr char kDeltaStaging[] = "delta/";

// Clients join the manifest name and the server path to a URL as they stand, so
// both keep to characters no URL needs to encode.
bool IsUrlSafeComponent(const std::string& part) {
  // "." and ".." are refused as whole names only; "..." is made of allowed characters and passes.
  if (part.empty() || part == "." || part == "..") return false;
  for (const char c : part) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

// "files", "files/" and "a/b/" are folders below OUT; the result ends with "/".
std::optional<std::string> NormalServerPath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Only trailing slashes are stripped: "a/b/" becomes "a/b", while "", "/" or "//" end empty and
  // are refused.
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  // Splits at each "/". An empty part, from a leading "/" or from "a//b", fails
  // IsUrlSafeComponent, so absolute paths are refused. The last part ends at path.size(), after
  // which start passes it and the loop ends: "a/b" checks "a" and "b" and returns "a/b/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!IsUrlSafeComponent(path.substr(start, end - start))) return std::nullopt;
    start = end + 1;
  }
  return path + "/";
}

// Prefix test by path components, each compared exactly or by SamePathPart. Equal paths count as
// inside. "/a/b/c" is inside "/a/b", but "/a/bc" is not, since "bc" and "b" differ as components.
bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    if (in == inner.end()) return false;
    if (*in != *out && !SamePathPart(Utf8FromPath(*in), Utf8FromPath(*out))) return false;
  }
  return true;
}

fs::path Absolute(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and keeps the rest as written; on any
  // error only a lexical normal form is returned.
  fs::path absolute = fs::weakly_canonical(fs::absolute(PathFromUtf8(path), ec), ec);
  return ec ? fs::absolute(PathFromUtf8(path), ec).lexically_normal() : absolute;
}

// A Windows client refuses the whole release when one name cannot be made there,
// so such a release is refused here, with every name (and pair) at fault.
Status CheckWindowsNames(const std::vector<ReleaseFile>& files, const std::string& folder) {
  // At most 20 problems are spelled out; the count in the message covers them all.
  constexpr size_t kShown = 20;
  std::vector<std::string> problems;
  std::set<std::string> names;
  for (const ReleaseFile& file : files) {
    // Names are gathered into a set for FindCaseCollisions, which reports pairs after the
    // single-name problems.
    names.insert(file.name);
    if (const auto why = WhyWindowsRefuses(file.name)) problems.push_back("\"" + Printable(file.name) + "\": " + *why);
  }
  for (const auto& [first, second] : FindCaseCollisions(names)) {
    problems.push_back("\"" + Printable(first) + "\" and \"" + Printable(second) +
                       "\": they differ only in case, and Windows holds one of them");
  }
  if (problems.empty()) return Status::Ok();
  std::string cause = std::to_string(problems.size()) + " name" + (problems.size() == 1 ? "" : "s") + " of " + folder +
                      " cannot be held on Windows (--for-windows); nothing was written:";
  for (size_t i = 0; i < std::min(problems.size(), kShown); ++i) cause += "\n  " + problems[i];
  if (problems.size() > kShown) cause += "\n  ... and " + std::to_string(problems.size() - kShown) + " more";
  return Status::Fail(cause);
}

// Each place in OUT must be free for a file: no folder where the file goes, no
// file where one of its folders goes. `goodFolders` remembers folders already seen.
Status CheckPlace(const std::string& outDir, const std::string& relative, std::set<std::string>& goodFolders) {
  // Checks every folder on the way, e.g. for "files/a/b.txt" first "files", then "files/a". A
  // prefix already known as a folder is skipped.
  size_t slash = 0;
  while ((slash = relative.find('/', slash)) != std::string::npos) {
    const std::string folder = relative.substr(0, slash++);
    if (goodFolders.contains(folder)) continue;
    std::error_code ec;
    const fs::file_status status = fs::status(PathFromUtf8(outDir + folder), ec);
    // A missing folder ends the walk: nothing below it can exist, so nothing can block.
    if (!fs::exists(status)) break;  // made when the release is written
    if (!fs::is_directory(status)) {
      return Status::Fail("cannot publish " + Printable(relative) + ": " + outDir + folder +
                          " is a file, not a folder");
    }
    goodFolders.insert(folder);
  }
  std::error_code ec;
  // symlink_status does not follow a link, so only a real folder at the file's place refuses it;
  // anything else there is replaced by the later move.
  if (fs::is_directory(fs::symlink_status(PathFromUtf8(outDir + relative), ec))) {
    return Status::Fail("cannot publish " + Printable(relative) + ": a folder takes its place in " + outDir);
  }
  return Status::Ok();
}

Status WriteText(const std::string& path, const std::string& text) {
  // O_EXCL makes the write fail if anything already holds the name; every staging name is fresh.
  const int fd = OpenPath(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return Status::Fail("cannot write " + path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    // A write error ends the loop with done short of the size, which is reported as a failure once
    // the descriptor is closed.
    if (put < 0) break;
    done += static_cast<size_t>(put);
  }
  if (::close(fd) != 0 || done != text.size()) return Status::Fail("cannot write " + path);
  return Status::Ok();
}

// Copies and hashes in one read, so the list names the hash of exactly the bytes published.
Status CopyHashing(const ReleaseFile& file, const std::string& target, uintmax_t& size, std::string& hash) {
  // Opened with O_NOFOLLOW, so the source name itself must not be a symbolic link.
  const int in = OpenPath(file.path, O_RDONLY | O_NOFOLLOW);
  if (in < 0) return Status::Fail("cannot read " + file.path);
  // The copy's mode comes from the executable flag, 0755 or 0644, the same pair as ModeOf.
  const int out = OpenPath(target, O_WRONLY | O_CREAT | O_EXCL, file.executable ? 0755 : 0644);
  if (out < 0) {
    ::close(in);
    return Status::Fail("cannot write " + target);
  }
  Sha256 hasher;
  // One 64 KiB buffer per thread, kept off the stack.
  static thread_local char buffer[1 << 16];
  size = 0;
  ssize_t got;
  bool written = true;
  // Stops at end of file (0), at a read error (negative) or after a failed write; `size` counts
  // the bytes read, not the size from the scan.
  while (written && (got = ::read(in, buffer, sizeof buffer)) > 0) {
    hasher.Update(buffer, static_cast<size_t>(got));
    size += static_cast<uintmax_t>(got);
    // Partial writes are continued from `done`; a result of 0 or below marks the copy as failed.
    for (ssize_t done = 0; written && done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
      written = put > 0;
      done += put;
    }
  }
  ::close(in);
  // A failed write or close is reported before a read error; `got` is checked only once both files
  // are closed.
  if (::close(out) != 0) written = false;
  if (!written) return Status::Fail("cannot write " + target);
  if (got < 0) return Status::Fail("cannot read " + file.path);
  // `hash` is set only on success, so a failing call leaves the caller's string unchanged.
  hash = hasher.FinishHex();
  return Status::Ok();
}

constexpr uint32_t ModeOf(const ReleaseFile& file) { return file.executable ? 0755 : 0644; }

// The index of the release; `hashes` by name (files only), placeholders while
// checking; `offers` by hash.
ReleaseIndex IndexOf(const std::vector<ReleaseFile>& files, const std::map<std::string, std::string>& hashes,
                     const std::map<std::string, Offers>& offers = {}) {
  ReleaseIndex index;
  for (const ReleaseFile& file : files) {
    IndexEntry entry;
    entry.name = file.name;
    if (file.link) {
      entry.kind = EntryKind::kLink;
      entry.linkTarget = file.linkTarget;
    } else {
      const auto hash = hashes.find(file.name);
      // A file with no hash gets 64 zeros, the length of a hex SHA-256, so an index built for
      // checking has the length of one with real hashes.
      entry.sha256 = hash == hashes.end() ? std::string(64, '0') : hash->second;
      entry.size = file.size;
      entry.mode = ModeOf(file);
      // Offers are keyed by hash, so files with identical content share one entry.
      if (const auto offered = offers.find(entry.sha256); offered != offers.end()) {
        entry.compressedSize = offered->second.compressedSize;
        entry.patches = offered->second.patches;
      }
    }
    // emplace keeps the first entry when a name occurs twice.
    index.entries.emplace(file.name, std::move(entry));
  }
  return index;
}

std::string FreshClearCacheValue(const std::string& last) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the epoch, in decimal.
  std::string value = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Equal to the last published value only when the clock gives the same count; "-1" is then
  // appended so the value still changes, e.g. "42" becomes "42-1".
  return value == last ? value + "-1" : value;
}

// The first folder on the way to `dir` that does not exist yet (empty when all do,
// or when that cannot be told). The staging removes it again when nothing was
// placed, so it comes from the absolute path, below its root: a bare drive such
// as "Z:" names that drive's current folder on Windows, and a relative part must
// never stand for anything but itself.
std::string FirstMissingFolder(const std::string& dir) {
  // A failure to make the path absolute yields empty, so nothing is removed later.
  std::error_code ec;
  const fs::path absolute = fs::absolute(PathFromUtf8(dir), ec);
  if (ec) return {};
  fs::path prefix = absolute.root_path();
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    // symlink_status counts a dangling link as present, so it is never returned as a folder to
    // remove.
    const fs::file_status status = fs::symlink_status(prefix, ec);
    if (ec) return {};
    // E.g. for OUT "/srv/a/b" where "/srv" exists but "/srv/a" does not, "/srv/a" is returned.
    if (status.type() == fs::file_type::not_found) return Utf8FromPath(prefix);
  }
  return {};
}

// The staging folder inside OUT, so that renames from it never cross a file
// system. It goes again whatever happens; the folders made for OUT go too unless
// something has been moved into place. While it lives, OUT is locked
// (PublishLock), and staging folders that a killed publisher left are removed.
class Staging {
 public:
  // madeFolder_ is computed in the initializer, before EnsureDirectory can create it.
  explicit Staging(const std::string& outDir) : madeFolder_(FirstMissingFolder(outDir)) {
    if (Status made = EnsureDirectory(outDir); !made) {
      error_ = made.cause();
      return;
    }
    // The lock is taken before leftover staging folders are removed, so a publisher still running
    // into this OUT keeps its own.
    lock_ = std::make_unique<PublishLock>(outDir);
    if (!lock_->held()) {
      error_ = lock_->error();
      return;
    }
    std::error_code ec;
    // Errors from listing or removing the leftovers are ignored.
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(outDir), ec)) {
      if (Utf8FromPath(entry.path().filename()).rfind(kStagingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);
    }
    path_ = MakeTemporaryFolder(outDir + kStagingPrefix);
    if (path_.empty()) {
      // errno is read right after MakeTemporaryFolder fails, before other calls can change it.
      error_ = "cannot write into " + outDir + ": " + std::strerror(errno);
    } else {
      // The trailing "/" lets callers append names directly.
      path_ += "/";
    }
  }
  ~Staging() {
    std::error_code ec;
    // The staging folder goes on every path, success or failure.
    if (!path_.empty()) fs::remove_all(PathFromUtf8(path_), ec);
    if (!madeFolder_.empty() && !moving_) {
      lock_.reset();  // on Windows its file lies in the folder that goes
      fs::remove_all(PathFromUtf8(madeFolder_), ec);
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Empty when it could not be made; error() says why.
  const std::string& Path() const { return path_; }
  const std::string& error() const { return error_; }
  // Called just before the first move; afterwards a failure keeps the folders made for OUT, since
  // published files may lie in them.
  void StartMoving() { moving_ = true; }

 private:
  // Empty when every folder on the way to OUT already existed.
  std::string madeFolder_;
  std::string path_;
  std::string error_;
  // Null until OUT exists; destroyed before madeFolder_ is removed.
  std::unique_ptr<PublishLock> lock_;
  bool moving_ = false;
};

Status MoveIntoPlace(const std::string& staged, const std::string& target) {
  // Parent folders are made first; staged and target both lie inside OUT, so the move is a rename
  // that replaces the target.
  if (Status made = MakeFolders(ParentOf(target)); !made) return made;
  if (Status moved = MoveReplacing(staged, target); !moved) {
    return Status::Fail("cannot move " + target + " into place: " + moved.cause());
  }
  return Status::Ok();
}

}  // namespace

Status CheckReleaseSizes(const std::vector<ReleaseFile>& files) {
  uint64_t listBytes = 0;
  // Each list line is name, ":", 64 hex digits and "\n", so "a/b.txt" takes 7 + 66 = 73 bytes.
  // Links are counted as well, since they appear in the list as copies.
  for (const ReleaseFile& file : files) listBytes += file.name.size() + 66;  // name ":" 64 hex digits "\n"
  if (listBytes > kListSizeCap) {
    return Status::Fail("its file list would be " + std::to_string(listBytes) + " bytes, more than the " +
                        std::to_string(kListSizeCap) + " clients accept");
  }
  // Formatted with placeholder hashes and no offers.
  const size_t indexBytes = FormatReleaseIndex(IndexOf(files, {})).size();
  if (indexBytes > kIndexSizeCap) {
    return Status::Fail("its release index would be " + std::to_string(indexBytes) + " bytes, more than the " +
                        std::to_string(kIndexSizeCap) + " clients accept");
  }
  return Status::Ok();
}

Status CheckRelease(const PublishOptions& options, ReleasePlan& plan) {
  // The plan is reset, so a failed check leaves no fields of an earlier plan.
  plan = ReleasePlan{};
  if (options.from.empty() || options.to.empty()) return Status::Fail("both DIR and OUT must be given");
  if (!IsUrlSafeComponent(options.manifestName)) {
    return Status::Fail("--manifest-name \"" + Printable(options.manifestName) +
                        "\" must be a plain file name of letters, digits and \"-._~\"");
  }
  const auto serverPath = NormalServerPath(options.serverPath);
  if (!serverPath) {
    return Status::Fail("--server-path \"" + Printable(options.serverPath) +
                        "\" must be a folder below OUT, its names of letters, digits and \"-._~\"");
  }
  // Only the first part of the server path can meet the manifest in OUT: "manifest.txt/x/" with
  // manifest "manifest.txt" is refused.
  if (serverPath->substr(0, serverPath->find('/')) == options.manifestName) {
    return Status::Fail("--server-path " + *serverPath + " and --manifest-name " + options.manifestName +
                        " would take the same place in OUT");
  }
  plan.serverPath = *serverPath;
  // OUT always ends with "/", so names can be appended to it.
  plan.outDir = options.to.back() == '/' ? options.to : options.to + "/";
  plan.manifestPath = plan.outDir + options.manifestName;
  plan.clearCache = options.clearCache;

  std::error_code ec;
  // The overlap tests run only when DIR resolves; otherwise they are skipped.
  if (const fs::path source = fs::canonical(PathFromUtf8(options.from), ec); !ec) {
    const fs::path out = Absolute(options.to);
    // OUT inside DIR would put the published output among the files being published.
    if (IsInside(out, source)) return Status::Fail("OUT " + options.to + " lies inside DIR " + options.from);
    // DIR inside the server path would lie where the release's files are written.
    if (IsInside(source, out / plan.serverPath)) {
      return Status::Fail("DIR " + options.from + " lies inside " + plan.outDir + plan.serverPath +
                          ", where the release is written");
    }
  }
  if (Status scanned = ScanRelease(options.from, plan.files); !scanned) return scanned;
  if (options.forWindows) {
    if (Status held = CheckWindowsNames(plan.files, options.from); !held) return held;
  }
  if (Status sized = CheckReleaseSizes(plan.files); !sized)
    return Status::Fail("cannot publish " + options.from + ": " + sized.cause());
  // Placeholder hashes suffice here: ResolveLinks needs only the names and link targets.
  // plan.linkFiles maps each link's name to the name of the file it resolves to.
  const ReleaseIndex shape = IndexOf(plan.files, {});
  auto links = ResolveLinks(shape);
  if (!links) return Status::Fail("cannot publish " + options.from + ": " + links.cause());
  plan.linkFiles = std::move(*links);

  // OUT may be missing, but if something is there it must be a folder, links followed.
  if (fs::exists(fs::symlink_status(PathFromUtf8(options.to), ec)) && !fs::is_directory(PathFromUtf8(options.to), ec)) {
    return Status::Fail("OUT " + options.to + " is not a folder");
  }
  std::set<std::string> goodFolders;
  // goodFolders is shared by every later CheckPlace, so each folder of OUT is examined once.
  if (Status free = CheckPlace(plan.outDir, options.manifestName, goodFolders); !free) return free;
  // OUT's own release is read even when --previous is given; a failure to read it refuses the
  // publish.
  auto inOut = EarlierRelease::FromFolder(plan.outDir, options.manifestName);
  if (!inOut) return inOut.status();
  std::optional<EarlierRelease> previous;
  if (!options.previous.empty()) {
    const bool url = options.previous.rfind("http://", 0) == 0 || options.previous.rfind("https://", 0) == 0;
    auto read = url ? EarlierRelease::FromUrl(options.previous, options.manifestName)
                    : EarlierRelease::FromFolder(options.previous, options.manifestName);
    if (!read) return Status::Fail("--previous " + options.previous + ": " + read.cause());
    if (!read->present()) {
      return Status::Fail("--previous " + options.previous + " holds no published release (no " + options.manifestName +
                          ")");
    }
    previous = std::move(*read);
  }
  // Clients refuse a release numbered below the one they hold.
  const int64_t publishedSequence = std::max(inOut->sequence(), previous ? previous->sequence() : 0);
  // The newer of the two is the release this one follows.
  EarlierRelease& follows =
      previous && (!inOut->present() || previous->sequence() > inOut->sequence()) ? *previous : *inOut;
  // The chosen release is moved into the plan, so `inOut` or `previous` is left moved-from.
  plan.earlier = std::make_shared<EarlierRelease>(std::move(follows));
  const KeyValueMap& published = plan.earlier->manifest();
  if (const auto version = published.find(kUpdateVersionKey); version != published.end()) {
    // The package version carries over from the release followed, at least 1; an explicit
    // --package-version replaces it below.
    plan.packageVersion = std::max<int32_t>(1, NumberOf(version->second));
  }
  // Kept so that a fresh clear-cache value can differ from the published one.
  if (const auto clear = published.find(kDirectoryTaskKey); clear != published.end())
    plan.lastClearCache = clear->second;
  if (options.sequence) {
    // Must be strictly above: with 41 published, --sequence 41 is refused. With no option, 41
    // published gives 42, and nothing published gives the clock in Unix seconds, at least 1.
    if (*options.sequence <= publishedSequence) {
      return Status::Fail("--sequence " + std::to_string(*options.sequence) + " is not above the published release " +
                          std::to_string(publishedSequence) + ": clients would refuse it as older");
    }
    plan.sequence = *options.sequence;
  } else if (publishedSequence > 0) {
    plan.sequence = publishedSequence + 1;
  } else {
    plan.sequence = std::max<int64_t>(1, static_cast<int64_t>(std::time(nullptr)));
  }
  plan.keepReleases = options.keepReleases;
  if (options.packageVersion) plan.packageVersion = *options.packageVersion;
  // Now plus days * 86400 seconds: the default 365 days puts expiry 31,536,000 seconds ahead.
  plan.expires = static_cast<int64_t>(std::time(nullptr)) + int64_t{options.expiresDays} * 24 * 3600;
  if (!options.signKey.empty()) {
    if (Status key = ReadSigningKey(options.signKey, plan.privatePem); !key) return key;
  }

  // The package name depends on the package version, so it is known only now, after the version is
  // settled.
  const std::string packageName = PackageName(plan.packageVersion);
  for (const ReleaseFile& file : plan.files) {
    // A release file with one of these names would take the place of the list, the index or the
    // package in the server folder.
    if (file.name == kRemoteListName || file.name == kRemoteIndexName || file.name == packageName) {
      return Status::Fail("cannot publish " + file.name + ": the release's " +
                          (file.name == packageName       ? "package"
                           : file.name == kRemoteListName ? "file list"
                                                          : "index") +
                          " has that name");
    }
    if (Status free = CheckPlace(plan.outDir, plan.serverPath + file.name, goodFolders); !free) return free;
  }
  if (Status free = CheckPlace(plan.outDir, plan.serverPath + kRemoteListName, goodFolders); !free) return free;
  if (Status free = CheckPlace(plan.outDir, plan.serverPath + kRemoteIndexName, goodFolders); !free) return free;
  // The status of the last place check is returned directly.
  return CheckPlace(plan.outDir, plan.serverPath + packageName, goodFolders);
}

namespace {

// Moves what the delta work staged into place, and stages first what the kept
// releases need but only the earlier release (another folder) holds.
Status PlaceBlobs(const ReleasePlan& plan, const std::string& stagingRoot, std::set<std::string> staged,
                  const std::set<std::string>& needed, const std::vector<KeptRelease>& records) {
  // Three passes: records, then blobs only the earlier release holds, then moving everything
  // staged. `staged` is a copy, so names added here stay local.
  const std::string serverRoot = plan.outDir + plan.serverPath;
  std::error_code ec;
  for (const KeptRelease& record : records) {
    const std::string name = ReleaseRecordName(record.sequence);
    // The new release's record may be left by a publish that was stopped before its manifest.
    const bool current = record.sequence == plan.sequence;
    // A record is skipped when the delta work staged it or one already lies in OUT. The current
    // release's record is always written, replacing one a stopped publish may have left.
    if (staged.contains(name) || (!current && fs::exists(PathFromUtf8(serverRoot + name), ec))) continue;
    if (Status made = EnsureDirectory(ParentOf(stagingRoot + name)); !made) return made;
    if (Status written = WriteText(stagingRoot + name, record.indexText); !written) return written;
    staged.insert(name);
  }
  for (const std::string& name : needed) {
    if (staged.contains(name) || fs::exists(PathFromUtf8(serverRoot + name), ec)) continue;
    const std::string earlier = plan.earlier->BlobPath(name);
    if (earlier.empty()) continue;  // an older release's blob that is gone: nothing offers it now
    // Copied from the earlier release's folder into staging, so every move below is a rename
    // within OUT.
    if (Status linked = LinkOrCopy(earlier, stagingRoot + name); !linked) return linked;
    staged.insert(name);
  }
  // Moves start only after every record and blob is staged, in the set's sorted order.
  for (const std::string& name : staged) {
    if (Status moved = MoveIntoPlace(stagingRoot + name, serverRoot + name); !moved) return moved;
  }
  return Status::Ok();
}

// Removes from the delta folder what no kept release needs. Runs once the new
// manifest is in place, so nothing it names is ever missing.
size_t Prune(const std::string& serverRoot, const std::set<std::string>& needed) {
  size_t pruned = 0;
  std::error_code ec;
  const std::string deltaRoot = serverRoot + kDeltaFolderName;
  const fs::path root = PathFromUtf8(serverRoot);
  for (auto it = fs::recursive_directory_iterator(PathFromUtf8(deltaRoot), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only regular files are removed; folders, even ones left empty, stay.
    if (!it->is_regular_file(ec)) continue;
    // "/"-separated as the index names it (Windows joins the listing's names with "\\").
    const std::u8string relative = it->path().lexically_relative(root).generic_u8string();
    // Names are taken relative to the server root, the form they are compared in against `needed`.
    const std::string name(relative.begin(), relative.end());
    if (needed.contains(name)) continue;
    std::error_code removeError;
    // A failed removal is not counted and does not stop the walk; an iteration error ends it
    // silently.
    if (fs::remove(it->path(), removeError)) ++pruned;
  }
  return pruned;
}

}  // namespace

Status WriteRelease(const ReleasePlan& plan, PublishReport& report, const PublishProgressFn& progress) {
  // The report is reset, and notes from reading the earlier release are seeded so that they
  // survive to the end.
  report = PublishReport{};
  report.notes = plan.earlier->notes();
  Staging staging(plan.outDir);
  if (staging.Path().empty()) return Status::Fail(staging.error());
  // Checked before the lock was taken: another publish may have come in between.
  if (const auto now = ReadListFile(plan.manifestPath); now && now->contains(kSequenceKey)) {
    // An equal sequence is refused too, since clients would not take it as newer.
    if (const int64_t published = LongNumberOf(now->at(kSequenceKey)); published >= plan.sequence) {
      return Status::Fail("release " + std::to_string(published) + " was published into " + plan.outDir +
                          " meanwhile; publish again");
    }
  }

  // A working copy: each file's path is replaced by its staged copy, and its size by the bytes
  // copied.
  std::vector<ReleaseFile> staged = plan.files;
  KeyValueMap list;
  std::map<std::string, std::string> hashes;  // files only
  std::map<std::string, const ReleaseFile*> byName;
  // Only regular files count toward the totals; links add neither items nor bytes.
  PublishProgress copying{"copying", "files", 0, 0, 0, 0};
  for (const ReleaseFile& file : staged) {
    copying.totalItems += file.link ? 0 : 1;
    copying.totalBytes += file.link ? 0 : file.size;
  }
  std::vector<DeltaFile> deltaFiles;
  for (size_t i = 0; i < staged.size(); ++i) {
    ReleaseFile& file = staged[i];
    if (file.link) continue;
    // Staged copies are named by their position in the list, so names never clash and never depend
    // on the file's own name.
    const std::string copy = staging.Path() + std::to_string(i);
    std::string hash;
    // Size is replaced by the bytes actually read, so a file that changed since the scan shows its
    // new size in the index and the report.
    if (Status copied = CopyHashing(file, copy, file.size, hash); !copied) return copied;
    file.path = copy;
    list[file.name] = hash;
    hashes[file.name] = hash;
    report.totalBytes += file.size;
    deltaFiles.push_back({file.name, hash, file.size, copy});
    ++copying.doneItems;
    copying.doneBytes += file.size;
    if (progress) progress(copying);
  }
  // Built after copying, so a link resolves to the staged copy. The pointers stay valid because
  // `staged` is not resized afterwards.
  for (const ReleaseFile& file : staged) byName[file.name] = &file;
  // A link is served as the bytes it resolves to, so a client that reads only the
  // list installs a regular copy; the package and the index keep it a link.
  std::vector<ReleaseFile> served;
  for (size_t i = 0; i < staged.size(); ++i) {
    const ReleaseFile& file = staged[i];
    if (!file.link) {
      served.push_back(file);
      continue;
    }
    // The link's hash goes into the list only, not into `hashes`, so the index still records it as
    // a link.
    const ReleaseFile& resolved = *byName.at(plan.linkFiles.at(file.name));
    ReleaseFile copy = resolved;
    copy.name = file.name;
    // Links use the same numbering as files, so their copies never take a file's staging name.
    const std::string copyPath = staging.Path() + std::to_string(i);
    std::string hash;
    if (Status copied = CopyHashing(resolved, copyPath, copy.size, hash); !copied) return copied;
    copy.path = copyPath;
    list[file.name] = hash;
    served.push_back(copy);
  }
  const std::string listText = FormatRecords(list);
  const std::string stagedList = staging.Path() + "list";
  if (Status written = WriteText(stagedList, listText); !written) return written;

  const std::string stagingRoot = staging.Path() + kDeltaStaging;
  DeltaSetting setting;
  setting.serverRoot = plan.outDir + plan.serverPath;
  setting.stagingRoot = stagingRoot;
  setting.keepReleases = plan.keepReleases;
  setting.sequence = plan.sequence;
  // Between 1 and 4 workers; hardware_concurrency() returns 0 when unknown, which clamps to 1.
  setting.workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  auto delta = MakeOffers(deltaFiles, *plan.earlier, setting, progress);
  if (!delta) return delta.status();
  report.notes = plan.earlier->notes();  // fetching versions may have added some
  if (delta->versionsCopied) {
    report.notes.push_back("the file system of " + plan.outDir + " refused hard links: the kept versions in " +
                           kDeltaFolderName + "versions/ are copies, each taking its full size");
  }

  // The index is built from `staged`, where links stay links, with real hashes and the offers
  // made.
  const std::string indexText = FormatReleaseIndex(IndexOf(staged, hashes, delta->offers));
  const std::string stagedIndex = staging.Path() + "index";
  if (Status written = WriteText(stagedIndex, indexText); !written) return written;
  // The new release joins the kept ones; what they need stays, the rest goes after the manifest.
  std::vector<KeptRelease> kept = delta->window;
  // The written text is parsed back, so the new release's kept record is the exact text published.
  auto parsedIndex = ParseReleaseIndex(indexText);
  if (!parsedIndex) return Status::Fail("the release index written is unreadable: " + parsedIndex.cause());
  kept.push_back({plan.sequence, std::move(*parsedIndex), indexText});
  std::set<std::string> needed;
  // merge moves each release's names into the union; a name needed by several is kept once.
  for (const KeptRelease& release : kept) needed.merge(NeededBlobs(release));

  const std::string stagedPackage = staging.Path() + "package";
  // The package is built from `staged`, so it also keeps links as links.
  if (Status packed = WritePackage(staged, stagedPackage); !packed) return packed;
  const auto packageHash = HashFile(stagedPackage);
  std::error_code ec;
  const uintmax_t packageBytes = fs::file_size(PathFromUtf8(stagedPackage), ec);
  if (!packageHash || ec) return Status::Fail("cannot read back the package " + stagedPackage);

  KeyValueMap manifest;
  manifest[kUpdateVersionKey] = std::to_string(plan.packageVersion);
  // Size in KiB rounded up: 1025 bytes give 2.
  manifest[kUpdateSizeKey] = std::to_string((packageBytes + 1023) / 1024);
  manifest[kPackageHashKey] = *packageHash;
  // The list version is the hash of the exact list text written.
  manifest[kFileListVersionKey] = Sha256Hex(listText);
  manifest[kServerKey] = plan.serverPath;
  manifest[kIndexHashKey] = Sha256Hex(indexText);
  manifest[kIndexSizeKey] = std::to_string(indexText.size());
  if (plan.clearCache) manifest[kDirectoryTaskKey] = FreshClearCacheValue(plan.lastClearCache);
  // Caps for every fetch, so a server cannot feed a client endless data.
  uintmax_t largest = 0;
  // The largest served size, link copies included, since those are fetched as files.
  for (const ReleaseFile& file : served) largest = std::max<uintmax_t>(largest, file.size);
  manifest[kListSizeKey] = std::to_string(listText.size());
  manifest[kPackageSizeKey] = std::to_string(packageBytes);
  manifest[kMaxFileSizeKey] = std::to_string(largest);
  manifest[kSequenceKey] = std::to_string(plan.sequence);
  manifest[kExpiresKey] = std::to_string(plan.expires);
  const std::string manifestText = FormatRecords(manifest);
  const std::string stagedManifest = staging.Path() + "manifest";
  if (Status written = WriteText(stagedManifest, manifestText); !written) return written;
  const std::string stagedSignature = staging.Path() + "signature";
  if (!plan.privatePem.empty()) {
    std::string signature;
    if (Status signed_ = SignMessage(plan.privatePem, manifestText, signature); !signed_) return signed_;
    if (Status written = WriteText(stagedSignature, signature + "\n"); !written) return written;
  }
  TestHookPoint("publish-staged");

  const std::string serverDir = plan.outDir + plan.serverPath;
  const std::string packagePath = serverDir + PackageName(plan.packageVersion);
  // Used only once moves have started, to tell the user that the manifest still names the earlier
  // release.
  const auto leftAsItWas = [&](const Status& failed) {
    return Status::Fail(failed.cause() + " (the manifest " + plan.manifestPath + " was left as it was)");
  };
  // From here on, a failure keeps the folders made for OUT.
  staging.StartMoving();
  // New names only: whatever a client of the published release reads stays as it is.
  if (Status placed = PlaceBlobs(plan, stagingRoot, delta->staged, needed, kept); !placed) return leftAsItWas(placed);
  TestHookPoint("publish-offers-placed");
  // Files, list, index, package and signature go first. The manifest moves last, so until then
  // clients read the earlier manifest.
  for (const ReleaseFile& file : served) {
    if (Status moved = MoveIntoPlace(file.path, serverDir + file.name); !moved) return leftAsItWas(moved);
  }
  if (Status moved = MoveIntoPlace(stagedList, serverDir + kRemoteListName); !moved) return leftAsItWas(moved);
  if (Status moved = MoveIntoPlace(stagedIndex, serverDir + kRemoteIndexName); !moved) return leftAsItWas(moved);
  if (Status moved = MoveIntoPlace(stagedPackage, packagePath); !moved) return leftAsItWas(moved);
  if (!plan.privatePem.empty()) {
    if (Status moved = MoveIntoPlace(stagedSignature, plan.manifestPath + kSignatureSuffix); !moved) {
      return leftAsItWas(moved);
    }
  }
  if (Status moved = MoveIntoPlace(stagedManifest, plan.manifestPath); !moved) return leftAsItWas(moved);
  TestHookPoint("publish-manifest-placed");

  // A signature of an earlier manifest would only make signed clients refuse this one
  // with a misleading cause, and unsigned ones never read it.
  if (plan.privatePem.empty()) {
    // fs::remove returns false when nothing is there; ec is set only when removal fails.
    report.removedSignature = fs::remove(PathFromUtf8(plan.manifestPath + kSignatureSuffix), ec);
    if (ec) {
      report.notes.push_back("could not remove " + plan.manifestPath + kSignatureSuffix + " (" + ec.message() +
                             "): clients with a public_key refuse this release either way");
    }
  }
  // Blobs are pruned only after the new manifest is in place; the count goes to the report.
  report.prunedCount = Prune(serverDir, needed);

  // Counts links as well as regular files.
  report.fileCount = staged.size();
  report.packagePath = packagePath;
  report.packageBytes = packageBytes;
  report.packageVersion = plan.packageVersion;
  report.manifestPath = plan.manifestPath;
  report.listHash = manifest[kFileListVersionKey];
  report.packageHash = *packageHash;
  report.sequence = plan.sequence;
  report.expires = plan.expires;
  report.signed_ = !plan.privatePem.empty();
  // Counts run over distinct hashes, so identical files count once.
  for (const auto& [sha256, offers] : delta->offers) {
    report.compressedCount += offers.compressedSize ? 1 : 0;
    report.patchCount += offers.patches.size();
  }
  report.madeCount = delta->madeCount;
  report.madeBytes = delta->madeBytes;
  report.keptReleases = kept.size();
  return Status::Ok();
}

std::string DescribeReport(const PublishReport& report) {
  const auto count = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // Each line starts with a label padded to ten characters.
  std::string text =
      "published " + count(report.fileCount, "file", "files") + ", " + std::to_string(report.totalBytes) + " bytes\n" +
      "package   " + report.packagePath + " (" + std::to_string(report.packageBytes) + " bytes, " + kUpdateVersionKey +
      " " + std::to_string(report.packageVersion) + ")\n" + "offers    " +
      count(report.compressedCount, "file", "files") + " compressed, " + count(report.patchCount, "patch", "patches") +
      " (" + std::to_string(report.madeCount) + " made now, " + std::to_string(report.madeBytes) +
      " bytes); versions of the last " + count(report.keptReleases, "release", "releases") + " kept, " +
      std::to_string(report.prunedCount) + " older blobs removed\n" + "manifest  " + report.manifestPath +
      " (release " + std::to_string(report.sequence) + (report.signed_ ? ", signed" : ", not signed") + ")\n";
  const std::time_t expires = static_cast<std::time_t>(report.expires);
  std::tm utc{};
  char date[32] = "?";
#ifdef _WIN32
  // On failure the date stays "?".
  const bool told = ::gmtime_s(&utc, &expires) == 0;
#else
  const bool told = ::gmtime_r(&expires, &utc) != nullptr;
#endif
  if (told) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
  // Adding half a day rounds to the nearest whole day: 364.6 days left shows as 365. A past expiry
  // is shown as 0 days.
  const int64_t days = (report.expires - static_cast<int64_t>(std::time(nullptr)) + 43200) / 86400;
  text += "expires   " + std::string(date) + ", in " +
          count(static_cast<size_t>(std::max<int64_t>(0, days)), "day", "days") +
          ": publish again before then, or clients refuse this release\n";
  if (report.removedSignature) {
    text += "removed   " + report.manifestPath + kSignatureSuffix +
            ": it signed an earlier release, and this one is not signed\n";
  }
  for (const std::string& note : report.notes) text += "note      " + note + "\n";
  return text;
}

}  // namespace freshen
