#include "engine/pending_downloads.h"

#include <filesystem>
#include <set>
#include <utility>

#include "engine/current_copies.h"
#include "engine/file_transfer.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// Content-addressed when the list gives a hash; otherwise keyed by name and value.
std::string HoldNameFor(const ListEntry& entry) {
  return IsSha256Hex(entry.hash) ? entry.hash : "x-" + Sha256Hex(entry.name + '\n' + entry.hash);
}

// The entry's place in the holding area once it is there verified.
Result<std::string> BringToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                                const ListEntry& entry, ProgressEvent step) {
  const auto safe = SafeRelativePath(entry.name);
  if (!safe || IsReservedName(*safe)) {
    LogError("refused \"" + entry.name + "\": it lies outside the installation or is reserved");
    return Status::Fail("refused file name " + entry.name);
  }
  const std::string target = installation.baseDir + *safe;
  const std::string held = installation.HoldDir() + HoldNameFor(entry);
  std::error_code ec;
  if (fs::exists(held, ec) && (!IsSha256Hex(entry.hash) || HashFile(held) == entry.hash)) {
    LogInfo("reusing " + held + " for " + target);
    return held;
  }
  if (Status made = EnsureDirectory(installation.HoldDir()); !made) return made;

  FileTransfer transfer;
  transfer.url = BuildDownloadUrl(check.flags.serverUrl + entry.name, entry.hash);
  transfer.localPath = held;
  transfer.expectedHash = entry.hash;
  transfer.sizeCap = check.manifest.maxFileSize.value_or(kNoSizeCap);
  LogInfo("fetching " + target + " from " + transfer.url);
  step.name = target;
  if (Status status = DownloadToFile(env, transfer, std::move(step)); !status) return status;
  return held;
}

Status InstallArrived(RunEnvironment& env, const Installation& installation,
                      const std::vector<std::pair<std::string, std::string>>& arrived) {
  std::vector<Placement> placements;
  placements.reserve(arrived.size());
  std::set<std::string> seen;
  // The last arrival of a name wins, as in the list it came from.
  for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) {
    if (seen.insert(it->first).second) placements.push_back({it->second, it->first});
  }
  ProgressEvent step;
  step.step = Step::kInstall;
  step.name = installation.baseDir;
  env.progress.Begin(step);
  Status installed = InstallTogether(placements, installation.baseDir);
  env.progress.End(installed.ok());
  if (!installed) {
    LogError("files not installed: " + installed.cause());
    return installed;
  }
  std::error_code ec;
  for (const Placement& placement : placements) fs::remove(placement.source, ec);
  LogInfo("installed " + std::to_string(placements.size()) + " file(s)");
  return Status::Ok();
}

}  // namespace

Status DownloadPendingFiles(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                            const std::vector<ListEntry>& pending) {
  std::vector<std::pair<std::string, std::string>> arrived;  // (safe name, held path)
  size_t failed = 0;
  std::string firstCause;
  CurrentCopyCheck currentCopies(installation.baseDir, pending, env.stop);
  for (size_t index = 0; index < pending.size(); ++index) {
    if (env.Stopping()) return Status::Fail("stopped");
    if (currentCopies.IsCurrent(index)) continue;
    ProgressEvent step;
    step.step = Step::kFile;
    step.fileIndex = static_cast<uint32_t>(index + 1);
    step.fileCount = static_cast<uint32_t>(pending.size());
    auto held = BringToHold(env, installation, check, pending[index], std::move(step));
    if (held) {
      arrived.emplace_back(*SafeRelativePath(pending[index].name), std::move(*held));
    } else if (failed++ == 0) {
      firstCause = held.cause();
    }
  }
  if (env.Stopping()) return Status::Fail("stopped");
  if (failed > 0) return Status::Fail(std::to_string(failed) + " file(s) could not be fetched; first: " + firstCause);
  return InstallArrived(env, installation, arrived);
}

void PruneHoldFolder(const Installation& installation, const KeyValueMap& list) {
  std::error_code ec;
  const std::string hold = installation.HoldDir();
  if (!fs::is_directory(hold, ec)) return;
  std::set<std::string> wanted;
  for (const auto& [name, hash] : list) wanted.insert(HoldNameFor({name, hash}));
  for (const auto& entry : fs::directory_iterator(hold, ec)) {
    const std::string file = entry.path().filename().string();
    if (wanted.contains(file)) continue;
    std::error_code removeError;
    fs::remove_all(entry.path(), removeError);
  }
}

}  // namespace freshen
