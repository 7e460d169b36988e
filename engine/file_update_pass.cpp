/*
 * Plans an update pass. The file list is fetched to staging, and so is the release index when the
 * manifest names one, and both are checked against the manifest's hashes. Every listed name must
 * be a safe relative path that is not reserved. The list is compared with the installed one to
 * choose the files to fetch: in verify mode all of them, otherwise the changed ones plus the
 * unchanged ones that cannot be read, with links left out. Link placements and mode changes that
 * need no fetch are added, and the FilePlan carries the whole list.
 */
#include "engine/file_update_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "services/install_root.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/readable_files.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

struct Document {
  Step step;
  std::string what;  // "file list", "release index"
  std::string remoteName;
  std::string version;  // the manifest's hash of it; also its URL's version
  std::string stagedPath;
  uint64_t cap;
};

// Fetches one of the release's small documents into the staging folder and
// checks it against the manifest's hash of it.
Status FetchDocument(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                     const Document& document) {
  auto url = BuildDownloadUrl(check.flags.serverUrl, document.remoteName, document.version);
  if (!url) return Status::Fail(document.what + ": " + url.cause());
  ProgressEvent step;
  step.step = document.step;
  step.name = installation.baseDir + document.remoteName;
  step.url = *url;
  env.progress.Begin(step);
  auto digest =
      env.downloader.Fetch(*url, document.stagedPath, {.sizeCap = document.cap, .deadlineS = kDocumentDeadlineS});
  Status status = digest.status();
  if (!status) {
    status = Status::Fail(document.what + " " + *url + ": " + status.cause());
  } else if (IsSha256Hex(document.version) && *digest != document.version) {
    std::error_code ec;
    fs::remove(PathFromUtf8(document.stagedPath), ec);
    status = Status::Fail(document.what + " " + *url + " does not match the manifest's hash");
  }
  env.progress.End(status.ok());
  return status;
}

Result<ReleaseIndex> FetchIndex(RunEnvironment& env, const Installation& installation, const ManifestCheck& check) {
  const Manifest& manifest = check.manifest;
  const Document document{Step::kList,
                          "release index",
                          kRemoteIndexName,
                          manifest.indexHash,
                          installation.StagedIndexPath(),
                          std::min(manifest.indexSize.value_or(kIndexSizeCap), kIndexSizeCap)};
  if (Status fetched = FetchDocument(env, installation, check, document); !fetched) return fetched;
  auto text = ReadWholeFile(document.stagedPath);
  if (!text) return Status::Fail("cannot read " + document.stagedPath);
  auto index = ParseReleaseIndex(*text);
  if (!index) return Status::Fail("release index refused: " + index.cause());
  return index;
}

// What is installed at `name`, seen without following it.
Node InstalledNode(const InstallRoot* root, const std::string& name) {
  // Without a root, or when Stat fails, the result is the default Node.
  if (!root) return {};
  auto node = root->Stat(name);
  return node ? *node : Node{};
}

// Links the release holds and modes it changes, for files that need no fetch.
std::vector<InstallOp> ChangesWithoutFetch(const FilePlan& plan, const InstallRoot* root,
                                           const std::vector<ListEntry>& pending) {
  std::vector<InstallOp> changes;
  if (!plan.index) return changes;
  std::set<std::string> queued;
  // Dereferencing here is sound because FileUpdatePass refused the whole list if any name lacked a
  // safe form, and it did so before building pending.
  for (const ListEntry& entry : pending) queued.insert(*SafeRelativePath(entry.name));
  for (const auto& [name, entry] : plan.index->entries) {
    const Node node = InstalledNode(root, name);
    if (entry.kind == EntryKind::kLink) {
      std::error_code ec;
      // A link already in place with the listed target is left alone. A different target, a
      // non-link, a link that cannot be read or a missing root all lead to placing it.
      const bool same = node.type == NodeType::kLink && root &&
                        fs::read_symlink(root->path() + name, ec).string() == entry.linkTarget && !ec;
      if (!same) changes.push_back(InstallOp::PlaceLink(name, entry.linkTarget));
    } else if (kModesApply && !queued.contains(name) && node.type == NodeType::kFile && node.mode != entry.mode) {
      changes.push_back(InstallOp::SetMode(name, entry.mode));
    }
  }
  return changes;
}

}  // namespace

// The index's mode wins. Otherwise the installed regular file's bits are used, masked with 0777
// and read with lstat so a link there is not followed. The fallback is 0644.
uint32_t FilePlan::ModeOf(const std::string& safeName, const std::string& baseDir) const {
  if (index) {
    if (const IndexEntry* entry = index->Find(safeName)) return entry->mode;
  }
#ifndef _WIN32
  struct stat info {};
  if (::lstat((baseDir + safeName).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 0777;
#else
  (void)baseDir;  // no permission bits to read on Windows
#endif
  return 0644;
}

uint64_t FilePlan::PendingBytes() const {
  uint64_t bytes = 0;
  if (!index) return bytes;
  for (const ListEntry& entry : pending) {
    // Adds the raw size of each pending file found in the index. Entries the index lacks add 0,
    // and without an index the total is 0.
    if (const IndexEntry* found = index->Find(*SafeRelativePath(entry.name))) bytes += found->size;
  }
  return bytes;
}

Result<FilePlan> FileUpdatePass(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                                bool verify) {
  const Manifest& manifest = check.manifest;
  const Document listDocument{Step::kList,
                              "file list",
                              kRemoteListName,
                              manifest.listHash,
                              installation.StagedListPath(),
                              std::min(manifest.listSize.value_or(kListSizeCap), kListSizeCap)};
  Status fetched = FetchDocument(env, installation, check, listDocument);
  LogInfo("update pass in " + installation.baseDir);
  if (installation.baseDir.empty()) return Status::Fail("no installation folder is known");
  if (!fetched) {
    LogError(fetched.cause());
    return fetched;
  }
  KeyValueFile list;
  list.LoadNew(installation.StagedListPath());
  // Every name is checked before any use, which is what lets the code below dereference
  // SafeRelativePath without testing it.
  for (const auto& [name, value] : list.Entries) {
    const auto safe = SafeRelativePath(name);
    if (!safe || IsReservedName(*safe)) {
      LogError("file list names \"" + name + "\", which lies outside the installation or is reserved; refused");
      return Status::Fail("the file list names a file outside the installation: " + name);
    }
  }
  FilePlan plan;
  plan.verify = verify;
  if (!manifest.indexHash.empty()) {
    auto index = FetchIndex(env, installation, check);
    if (!index) return index.status();
    if (Status matches = CheckIndexAgainstList(*index, list.Entries); !matches) {
      return Status::Fail("the release index does not describe the file list: " + matches.cause());
    }
    plan.index = std::move(*index);
  }
  plan.incrementalPossible = list.LoadInstalled(installation.ListPath());
  const KeyValueMap changed = list.ChangedEntries();
  const auto isLink = [&plan](const std::string& safeName) {
    const IndexEntry* entry = plan.index ? plan.index->Find(safeName) : nullptr;
    return entry && entry->kind == EntryKind::kLink;
  };
  for (const auto& [name, hash] : verify ? list.Entries : changed) {
    // Links never enter pending, because ChangesWithoutFetch places them.
    if (!isLink(*SafeRelativePath(name))) plan.pending.push_back({name, hash});
  }
  if (!verify) {
    std::vector<ListEntry> unchanged;
    std::vector<std::string> safeNames;
    for (const auto& [name, hash] : list.Entries) {
      std::string safe = *SafeRelativePath(name);
      if (changed.contains(name) || isLink(safe)) continue;
      unchanged.push_back({name, hash});
      safeNames.push_back(std::move(safe));
    }
    // ReadableFiles answers in the order of safeNames, which was filled alongside unchanged, so
    // index i means the same entry in both. An unchanged entry whose installed copy cannot be
    // read, such as one deleted since the last run, is fetched again.
    const std::vector<bool> readable = ReadableFiles(installation.baseDir, safeNames);
    for (size_t i = 0; i < unchanged.size(); ++i) {
      if (!readable[i]) plan.pending.push_back(std::move(unchanged[i]));
    }
  }
  auto root = InstallRoot::Open(installation.baseDir);
  // The pending files are passed so that their modes are left out of these changes.
  plan.changes = ChangesWithoutFetch(plan, root ? &*root : nullptr, plan.pending);
  // Moved only after the loops above are done reading list.Entries.
  plan.list = std::move(list.Entries);
  return plan;
}

}  // namespace freshen
