// Works out which files must be fetched: the new file list is fetched and
// compared with the installed one; changed entries are queued first, then every
// other listed file that is missing, each group by name.

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/update_context.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {

Status UpdateContext::FetchFileList() {
  const std::string plainUrl = serverUrl_ + kRemoteListName;
  const std::string target = StagingDirectory() + kListFileName;
  const auto changed = manifestChanges_.find(kFileListVersionKey);
  const std::string listVersion = changed == manifestChanges_.end() ? std::string() : changed->second;
  const std::string url = BuildDownloadUrl(plainUrl, listVersion);
  auto fetched = downloader_.Fetch(url, target, std::min(CapFromManifest(kListSizeKey, kListSizeCap), kListSizeCap));
  stagedListPath_ = target;
  if (!fetched) return Status::Fail("file list " + url + ": " + fetched.cause());

  // The manifest names the list by its hash, also when the list did not change.
  const auto expected = manifestEntries_.find(kFileListVersionKey);
  if (expected != manifestEntries_.end() && IsSha256Hex(expected->second)) {
    if (*fetched != expected->second) {
      std::error_code ec;
      fs::remove(target, ec);
      return Status::Fail("file list " + url + " does not match the manifest's hash");
    }
  }
  return Status::Ok();
}

Status UpdateContext::FileUpdatePass(const std::string& baseDirectory, std::string& newListPath,
                                     bool& incrementalPossible) {
  Status fetched = FetchFileList();
  KeyValueFile list;
  stagedListPath_ = StagingDirectory() + kListFileName;
  list.LoadNew(stagedListPath_);
  LogInfo("update pass in " + baseDirectory);
  if (baseDirectory.empty()) {
    newListPath.clear();
    return Status::Fail("no installation folder is known");
  }
  if (!fetched) {
    LogError(fetched.cause());
    newListPath.clear();
    return fetched;
  }
  for (const auto& [name, value] : list.Entries) {
    const auto safe = SafeRelativePath(name);
    if (!safe || IsReservedName(*safe)) {
      LogError("file list names \"" + name + "\", which lies outside the installation or is reserved; refused");
      newListPath.clear();
      return Status::Fail("the file list names a file outside the installation: " + name);
    }
  }
  incrementalPossible = list.LoadInstalled(baseDirectory + kListFileName);
  const KeyValueMap changed = list.ChangedEntries();
  for (const auto& entry : changed) pendingFiles_.push_back(entry);
  for (const auto& [name, value] : list.Entries) {
    if (changed.contains(name)) continue;
    if (!CanOpenForReading(baseDir_ + *SafeRelativePath(name))) pendingFiles_.emplace_back(name, value);
  }
  CleanHoldFolder(list.Entries);
  newListPath = stagedListPath_;
  return Status::Ok();
}

}  // namespace freshen
