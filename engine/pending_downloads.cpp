#include "engine/pending_downloads.h"

#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "engine/blob_transfer.h"
#include "engine/file_forms.h"
#include "engine/file_transfer.h"
#include "services/free_space.h"
#include "services/install_root.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace freshen {
namespace {

const std::string kHold = kHoldFolderName;

std::vector<FileForm> FormsOf(const FilePlan& plan, const ListEntry& entry,
                              const std::optional<std::string>& installed) {
  const auto safe = SafeRelativePath(entry.name);
  const IndexEntry* indexed = plan.index && safe ? plan.index->Find(*safe) : nullptr;
  return FormsFor(indexed, installed);
}

// Whether the file is in the hold already, by the size the index gives: a
// failed run left it. BringToHold checks its hash before it is used; for the
// totals and the route it costs nothing to fetch.
bool ArrivedBefore(const FilePlan& plan, const std::string& holdDir, const ListEntry& entry) {
  const auto safe = SafeRelativePath(entry.name);
  const IndexEntry* indexed = plan.index && safe ? plan.index->Find(*safe) : nullptr;
  std::error_code ec;
  return indexed && std::filesystem::file_size(holdDir + HoldNameFor(entry), ec) == indexed->size && !ec;
}

// The raw file, fetched into the hold under its hash.
FormOutcome BringRawToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                           const ListEntry& entry, const std::string& safeName, ProgressEvent step) {
  auto url = BuildDownloadUrl(check.flags.serverUrl, entry.name, entry.hash);
  if (!url) return {url.status()};
  FileTransfer transfer;
  transfer.url = *url;
  transfer.localPath = installation.HoldDir() + HoldNameFor(entry);
  transfer.expectedHash = entry.hash;
  transfer.sizeCap = check.manifest.maxFileSize.value_or(kNoSizeCap);
  LogInfo("fetching " + safeName + " from " + transfer.url);
  step.name = installation.baseDir + safeName;
  Status fetched = DownloadToFile(env, transfer, std::move(step));
  std::error_code ec;
  const bool kept = !fetched && std::filesystem::exists(transfer.localPath + ".part", ec);
  return {fetched, kept};
}

// The entry's name in the holding area once it is there verified. The forms
// are tried cheapest first; one that fails falls back to the next, except a
// transfer cut short, which the next run continues.
Result<std::string> BringToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                                const FilePlan& plan, const ListEntry& entry, const std::vector<FileForm>& forms,
                                uint64_t& runTotal, const ProgressEvent& step) {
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
  const IndexEntry* indexed = plan.index ? plan.index->Find(*safe) : nullptr;
  Status last = Status::Ok();
  for (size_t i = 0; i < forms.size(); ++i) {
    if (env.Stopping()) return Status::Fail("stopped");
    const FileForm& form = forms[i];
    if (i > 0) {
      runTotal += form.bytes;  // the failed form's bytes were moved all the same
      env.progress.SetRunTotal(runTotal);
    }
    const FormOutcome outcome = form.kind == FormKind::kRaw || !indexed
                                    ? BringRawToHold(env, installation, check, entry, *safe, step)
                                    : BringBlobToHold(env, installation, check, *safe, *indexed, form, step);
    if (outcome.status) return heldName;
    last = outcome.status;
    if (outcome.resumable || i + 1 == forms.size()) break;
    LogWarning(std::string(FormName(form.kind)) + " for " + *safe + " failed (" + outcome.status.cause() +
               "); trying the " + FormName(forms[i + 1].kind) + " instead");
  }
  return last;
}

}  // namespace

std::string HoldNameFor(const ListEntry& entry) {
  return IsSha256Hex(entry.hash) ? entry.hash : "x-" + Sha256Hex(entry.name + '\n' + entry.hash);
}

std::optional<uint64_t> PerFileBytes(const FilePlan& plan, CurrentCopyCheck& copies, const std::string& holdDir) {
  if (!plan.index) return std::nullopt;
  uint64_t bytes = 0;
  for (size_t index = 0; index < plan.pending.size(); ++index) {
    if (copies.IsCurrent(index)) continue;
    const ListEntry& entry = plan.pending[index];
    if (ArrivedBefore(plan, holdDir, entry)) continue;
    bytes += FormsOf(plan, entry, copies.InstalledHash(index)).front().bytes + kRequestOverheadBytes;
  }
  return bytes;
}

RouteCosts CostsOfRoutes(const ManifestCheck& check, const FilePlan& plan, CurrentCopyCheck& copies,
                         const std::string& holdDir) {
  RouteCosts costs;
  costs.packageBytes = check.manifest.packageSize;
  if (costs.packageBytes) costs.perFileBytes = PerFileBytes(plan, copies, holdDir);
  return costs;
}

Result<std::vector<InstallOp>> DownloadPendingFiles(RunEnvironment& env, const Installation& installation,
                                                    const ManifestCheck& check, const FilePlan& plan,
                                                    CurrentCopyCheck* copies) {
  const std::vector<ListEntry>& pending = plan.pending;
  std::vector<InstallOp> ops;
  if (pending.empty()) return ops;
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) return root.status();
  // The hold must be a folder of ours: a link there would take the downloads elsewhere.
  if (auto hold = root->OpenFolder(kHold, true); !hold) return hold.status();
  std::optional<CurrentCopyCheck> ownCopies;
  if (!copies) copies = &ownCopies.emplace(installation.baseDir, pending, env.stop);

  // With an index the totals are what moves: each file's cheapest form, known
  // once its installed copy is hashed. The hold needs room for every file and
  // the blobs that bring them.
  uint64_t runTotal = 0;
  std::vector<std::vector<FileForm>> forms(pending.size());
  if (plan.index) {
    uint64_t room = plan.PendingBytes();
    for (size_t index = 0; index < pending.size(); ++index) {
      if (copies->IsCurrent(index)) continue;
      forms[index] = FormsOf(plan, pending[index], copies->InstalledHash(index));
      if (ArrivedBefore(plan, installation.HoldDir(), pending[index])) continue;
      runTotal += forms[index].front().bytes;
      if (forms[index].front().kind != FormKind::kRaw) room += forms[index].front().bytes;
    }
    if (Status space = CheckFreeSpace(installation.HoldDir(), room); !space) return space;
    env.progress.SetRunTotal(runTotal);
  }

  size_t failed = 0;
  std::string firstCause;
  for (size_t index = 0; index < pending.size(); ++index) {
    if (env.Stopping()) return Status::Fail("stopped");
    if (copies->IsCurrent(index)) continue;
    ProgressEvent step;
    step.step = Step::kFile;
    step.fileIndex = static_cast<uint32_t>(index + 1);
    step.fileCount = static_cast<uint32_t>(pending.size());
    const ListEntry& entry = pending[index];
    if (forms[index].empty()) forms[index] = FormsOf(plan, entry, copies->InstalledHash(index));
    auto held = BringToHold(env, installation, check, plan, entry, forms[index], runTotal, step);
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
