#include "engine/file_update_pass.h"

#include <algorithm>
#include <filesystem>

#include "engine/pending_downloads.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// The list staged at installation.StagedListPath(), its hash checked against the manifest.
Status FetchFileList(RunEnvironment& env, const Installation& installation, const ManifestCheck& check) {
  const auto changed = check.changes.find(kFileListVersionKey);
  const std::string listVersion = changed == check.changes.end() ? std::string() : changed->second;
  const std::string url = BuildDownloadUrl(check.flags.serverUrl + kRemoteListName, listVersion);
  const std::string target = installation.StagedListPath();
  const uint64_t cap = std::min(check.manifest.listSize.value_or(kListSizeCap), kListSizeCap);

  ProgressEvent step;
  step.step = Step::kList;
  step.name = installation.ListPath();
  step.url = url;
  env.progress.Begin(step);
  auto digest = env.downloader.Fetch(url, target, cap);
  Status status = digest.status();
  if (!status) {
    status = Status::Fail("file list " + url + ": " + status.cause());
  } else if (IsSha256Hex(check.manifest.listHash) && *digest != check.manifest.listHash) {
    // The manifest names the list by its hash, also when the list did not change.
    std::error_code ec;
    fs::remove(target, ec);
    status = Status::Fail("file list " + url + " does not match the manifest's hash");
  }
  env.progress.End(status.ok());
  return status;
}

}  // namespace

Result<FilePlan> FileUpdatePass(RunEnvironment& env, const Installation& installation, const ManifestCheck& check) {
  Status fetched = FetchFileList(env, installation, check);
  LogInfo("update pass in " + installation.baseDir);
  if (installation.baseDir.empty()) return Status::Fail("no installation folder is known");
  if (!fetched) {
    LogError(fetched.cause());
    return fetched;
  }
  KeyValueFile list;
  list.LoadNew(installation.StagedListPath());
  for (const auto& [name, value] : list.Entries) {
    const auto safe = SafeRelativePath(name);
    if (!safe || IsReservedName(*safe)) {
      LogError("file list names \"" + name + "\", which lies outside the installation or is reserved; refused");
      return Status::Fail("the file list names a file outside the installation: " + name);
    }
  }
  FilePlan plan;
  plan.incrementalPossible = list.LoadInstalled(installation.ListPath());
  const KeyValueMap changed = list.ChangedEntries();
  for (const auto& [name, hash] : changed) plan.pending.push_back({name, hash});
  for (const auto& [name, hash] : list.Entries) {
    if (changed.contains(name)) continue;
    if (!CanOpenForReading(installation.baseDir + *SafeRelativePath(name))) plan.pending.push_back({name, hash});
  }
  PruneHoldFolder(installation, list.Entries);
  plan.list = std::move(list.Entries);
  return plan;
}

}  // namespace freshen
