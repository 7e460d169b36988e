/*
 * Builds one install plan and runs it as a transaction. The plan holds the arrived operations, the
 * removals that the change from the installed list to the new one implies, and placements of the
 * staged list, index and manifest. Those bookkeeping files are copied into the hold first, under
 * fixed names, because the transaction places files from the hold. Links named by the installed
 * index bound which links it may replace. A failure before the transaction reports the tree
 * untouched; the hold is emptied only after success.
 */
#include "engine/install_step.h"

#include <fcntl.h>
#include <unistd.h>

#include "services/install_root.h"
#include "services/log_line.h"
#include "services/read_file.h"
#include "services/release_index.h"

namespace freshen {
namespace {

const std::string kHold = kHoldFolderName;

// Copies a staged file into the hold under `heldName`, through descriptors that
// follow no link, so the transaction can rename it into place.
Status HoldCopy(const InstallRoot& root, const std::string& stagedPath, const std::string& heldName) {
  // The staged file is read whole; if that fails, nothing is opened in the hold.
  auto text = ReadWholeFile(stagedPath);
  if (!text) return Status::Fail("cannot read " + stagedPath);
  auto file = root.OpenFile(kHold + "/" + heldName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return file.status();
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop advances by what it took; a result of zero
  // also fails, so a write that makes no progress cannot spin.
  while (written < text->size()) {
    const ssize_t n = ::write(file->get(), text->data() + written, text->size() - written);
    if (n <= 0) return Status::Fail("cannot write " + root.path() + kHold + "/" + heldName);
    written += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// The links the installed release made: only these may be replaced or removed.
std::set<std::string> InstalledLinks(const Installation& installation) {
  std::set<std::string> links;
  auto text = ReadWholeFile(installation.InstalledIndexPath());
  // With no installed index, or one that does not parse, the set is empty and no link counts as
  // the client's own.
  if (!text) return links;
  auto index = ParseReleaseIndex(*text);
  if (!index) return links;
  for (const auto& [name, entry] : index->entries) {
    if (entry.kind == EntryKind::kLink) links.insert(name);
  }
  return links;
}

// After an install, nothing in the hold is of use to a later run.
void EmptyHold(const InstallRoot& root) {
  auto names = root.List(kHold);
  if (!names) return;
  for (const std::string& name : *names) {
    // A removal that fails is only logged, since the install has already succeeded.
    if (Status removed = root.RemoveTree(kHold + "/" + name); !removed) LogWarning(removed.cause());
  }
}

}  // namespace

InstallOutcome InstallUpdate(RunEnvironment& env, const Installation& installation, const FilePlan* plan,
                             std::vector<InstallOp> arrived) {
  // Every early return before the transaction uses this, because nothing has been moved into place
  // yet.
  InstallOutcome failed;
  failed.tree = TreeState::kUntouched;
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) {
    failed.status = root.status();
    return failed;
  }
  auto hold = root->OpenFolder(kHold, true);
  if (!hold) {
    failed.status = hold.status();
    return failed;
  }

  InstallPlan install;
  install.ops = std::move(arrived);
  install.ownLinks = InstalledLinks(installation);
  Status status = Status::Ok();
  if (plan) {
    // A missing or unreadable installed list counts as empty, so RemovalsFor sees nothing
    // installed to remove.
    const KeyValueMap installedList = ReadListFile(installation.ListPath()).value_or(KeyValueMap{});
    for (InstallOp& removal : RemovalsFor(installedList, plan->list)) install.ops.push_back(std::move(removal));
    // Each later copy runs only while every earlier one succeeded; the first failure is the one
    // reported.
    status = HoldCopy(*root, installation.StagedListPath(), "book-list");
    install.ops.push_back(InstallOp::PlaceFile(kListFileName, "book-list", 0644));
    if (status && plan->index) {
      status = HoldCopy(*root, installation.StagedIndexPath(), "book-index");
      install.ops.push_back(InstallOp::PlaceFile(kIndexFileName, "book-index", 0644));
    } else if (status) {
      install.ops.push_back(InstallOp::Remove(kIndexFileName));  // a release without one: none may mislead later
    }
  }
  if (status) status = HoldCopy(*root, installation.StagedManifestPath(), "book-manifest");
  // Pushed even after a failed copy; the plan is dropped at the check just below.
  install.ops.push_back(InstallOp::PlaceFile(installation.LocalManifestName(), "book-manifest", 0644));
  if (!status) {
    failed.status = status;
    return failed;
  }

  ProgressEvent step;
  step.step = Step::kInstall;
  step.name = installation.baseDir;
  env.progress.Begin(step);
  // The only step that changes the tree; from here on, the transaction's outcome is returned, not
  // `failed`.
  InstallOutcome outcome = RunInstallTransaction(installation.baseDir, install);
  env.progress.End(outcome.status.ok());
  LogInfo("install: " + outcome.detail);
  // A failed transaction leaves the hold as it is.
  if (outcome.status) EmptyHold(*root);
  return outcome;
}

}  // namespace freshen
