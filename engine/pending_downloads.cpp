#include "engine/pending_downloads.h"

#include <set>
#include <utility>

#include "engine/current_copies.h"
#include "engine/file_transfer.h"
#include "services/free_space.h"
#include "services/install_root.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace freshen {
namespace {

const std::string kHold = kHoldFolderName;

// The entry's name in the holding area once it is there verified.
Result<std::string> BringToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                                const ListEntry& entry, ProgressEvent step) {
  const auto safe = SafeRelativePath(entry.name);
  if (!safe || IsReservedName(*safe)) {
    LogError("refused \"" + entry.name + "\": it lies outside the installation or is reserved");
    return Status::Fail("refused file name " + entry.name);
  }
  const std::string heldName = HoldNameFor(entry);
  const std::string held = installation.HoldDir() + heldName;
  if (IsSha256Hex(entry.hash) && HashFile(held) == entry.hash) {
    LogInfo("reusing " + held + " for " + *safe);
    return heldName;
  }
  auto url = BuildDownloadUrl(check.flags.serverUrl, entry.name, entry.hash);
  if (!url) return Status::Fail(url.cause());
  FileTransfer transfer;
  transfer.url = *url;
  transfer.localPath = held;
  transfer.expectedHash = entry.hash;
  transfer.sizeCap = check.manifest.maxFileSize.value_or(kNoSizeCap);
  LogInfo("fetching " + *safe + " from " + transfer.url);
  step.name = installation.baseDir + *safe;
  if (Status status = DownloadToFile(env, transfer, std::move(step)); !status) return status;
  return heldName;
}

}  // namespace

std::string HoldNameFor(const ListEntry& entry) {
  return IsSha256Hex(entry.hash) ? entry.hash : "x-" + Sha256Hex(entry.name + '\n' + entry.hash);
}

Result<std::vector<InstallOp>> DownloadPendingFiles(RunEnvironment& env, const Installation& installation,
                                                    const ManifestCheck& check, const FilePlan& plan,
                                                    StatCache* copies) {
  const std::vector<ListEntry>& pending = plan.pending;
  std::vector<InstallOp> ops;
  if (pending.empty()) return ops;
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) return root.status();
  // The hold must be a folder of ours: a link there would take the downloads elsewhere.
  if (auto hold = root->OpenFolder(kHold, true); !hold) return hold.status();
  if (const uint64_t bytes = plan.PendingBytes(); bytes > 0) {
    if (Status space = CheckFreeSpace(installation.HoldDir(), bytes); !space) return space;
    env.progress.SetRunTotal(bytes);
  }

  size_t failed = 0;
  std::string firstCause;
  CurrentCopyCheck currentCopies(installation.baseDir, pending, env.stop, copies, !plan.verify);
  for (size_t index = 0; index < pending.size(); ++index) {
    if (env.Stopping()) return Status::Fail("stopped");
    if (currentCopies.IsCurrent(index)) continue;
    ProgressEvent step;
    step.step = Step::kFile;
    step.fileIndex = static_cast<uint32_t>(index + 1);
    step.fileCount = static_cast<uint32_t>(pending.size());
    const ListEntry& entry = pending[index];
    auto held = BringToHold(env, installation, check, entry, std::move(step));
    if (!held) {
      if (failed++ == 0) firstCause = held.cause();
      continue;
    }
    const std::string name = *SafeRelativePath(entry.name);
    ops.push_back(InstallOp::PlaceFile(name, *held, plan.ModeOf(name, installation.baseDir)));
  }
  if (env.Stopping()) return Status::Fail("stopped");
  if (failed > 0) return Status::Fail(std::to_string(failed) + " file(s) could not be fetched; first: " + firstCause);
  // One name written two ways ("a\b", "a/b"): the last one wins, as in the list it came from.
  std::set<std::string> seen;
  std::vector<InstallOp> unique;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (seen.insert(it->name).second) unique.push_back(std::move(*it));
  }
  return std::vector<InstallOp>(unique.rbegin(), unique.rend());
}

void PruneHoldFolder(const Installation& installation, const KeyValueMap& list, const std::string& packageName) {
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) return;
  auto names = root->List(kHold);
  if (!names) return;  // missing, or not a folder of ours: nothing to prune
  std::set<std::string> wanted;
  for (const auto& [name, hash] : list) wanted.insert(HoldNameFor({name, hash}));
  const auto isWanted = [&wanted, &packageName](const std::string& file) {
    const std::string base = file.substr(0, file.find('.'));  // "<hash>.part", "<hash>.part.resume"
    return wanted.contains(base) || (!packageName.empty() && file.rfind(packageName, 0) == 0);
  };
  for (const std::string& file : *names) {
    if (isWanted(file)) continue;
    if (Status removed = root->RemoveTree(kHold + "/" + file); !removed) LogWarning(removed.cause());
  }
}

}  // namespace freshen
