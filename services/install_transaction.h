#pragma once
// The install transaction: moves what an update prepared in the holding area
// (`<installation>/.freshen-hold/`, on the installation's file system) into the
// installation so that the tree holds exactly the old release or exactly the new
// one, also across a kill or a power loss.
//
//   1. Checked, nothing written: every name plain and unique, no folder or
//      foreign link where a file goes, no link on the way; free space.
//   2. Prepared in the hold: modes set on held files, new links made there, a
//      hard link to every file about to be replaced (the undo copy).
//   3. One syncfs makes held files, undo copies and the journal's text durable;
//      the journal is renamed into place and the hold folder synced: the commit
//      point. Nothing in the installation has changed before it.
//   4. Applied: folders made, renames, modes, removals, emptied folders removed,
//      one syncfs.
//   5. The journal removed (and the hold folder synced), then the undo copies.
//
// A failure before the commit point leaves the installation untouched. A failure
// while applying rolls back to the old release with the undo copies (or, if that
// fails too, forward to the new one); the outcome says which. A process killed
// after the commit point leaves the journal: FinishInterruptedInstall, run before
// anything else at the next start and without the network, completes it (or, if
// completing fails, e.g. on an immutable file, rolls it back).
//
// The caller holds the installation's lock (InstallLock) throughout. Every path
// operation goes through InstallRoot: no link is followed that the transaction
// did not make. Temporary names live in the hold under short names, so a target
// name of any length the file system allows can be installed.
//
// For tests: FRESHEN_TEST_KILL_AT=<step> kills the process with SIGKILL at that
// step of RunInstallTransaction: "held-synced", "journal-written",
// "after-rename-<N>" (after the N-th rename while applying, from 1),
// "renames-done", "journal-removed".

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "services/install_root.h"
#include "services/key_value_file.h"
#include "services/status.h"

namespace freshen {

enum class InstallOpKind {
  kPlaceFile,  // move a held file to `name`, with `mode`
  kPlaceLink,  // make `name` a symbolic link to `linkTarget`
  kSetMode,    // only the mode of the installed file `name` changes
  kRemove,     // remove `name` (a file or a link the installed release made)
};

struct InstallOp {
  InstallOpKind kind = InstallOpKind::kPlaceFile;
  std::string name;        // in the installation, plain and "/"-separated
  std::string held;        // kPlaceFile: relative to the hold folder ("<sha256>", "unpack/7")
  uint32_t mode = 0644;    // kPlaceFile, kSetMode: permission bits
  std::string linkTarget;  // kPlaceLink: as the link will hold it

  static InstallOp PlaceFile(std::string name, std::string held, uint32_t mode) {
    return {InstallOpKind::kPlaceFile, std::move(name), std::move(held), mode, {}};
  }
  static InstallOp PlaceLink(std::string name, std::string target) {
    return {InstallOpKind::kPlaceLink, std::move(name), {}, 0, std::move(target)};
  }
  static InstallOp SetMode(std::string name, uint32_t mode) {
    return {InstallOpKind::kSetMode, std::move(name), {}, mode, {}};
  }
  static InstallOp Remove(std::string name) { return {InstallOpKind::kRemove, std::move(name), {}, 0, {}}; }
};

struct InstallPlan {
  // Applied in this order. The bookkeeping files (installed list, index and
  // manifest, under their reserved names) belong here too, so they never
  // disagree with the files. Removing a name that is missing or a folder is
  // skipped; folders that a removal leaves empty go as well.
  std::vector<InstallOp> ops;
  // Names the installed release holds as links (from its index): only these
  // links may be replaced or removed; any other link at a name the plan touches
  // refuses the plan.
  std::set<std::string> ownLinks;
};

enum class TreeState {
  kUntouched,   // nothing was changed (FinishInterruptedInstall: nothing to finish)
  kOldRelease,  // the installation holds the release it held before, bookkeeping included
  kNewRelease,  // it holds the plan's release, bookkeeping included
  kUnfinished,  // neither could be reached; the journal stays for the next start
};

struct [[nodiscard]] InstallOutcome {
  Status status = Status::Ok();
  TreeState tree = TreeState::kUntouched;
  std::string detail;  // what happened, for the log, also on success
};

// The removals an update makes: names the installed list has and the new list
// lacks (both "\" or "/" separated, compared as SafeRelativePath gives them).
// Names that are not plain or are reserved are never removed, nor anything no
// list of ours named.
std::vector<InstallOp> RemovalsFor(const KeyValueMap& installedList, const KeyValueMap& newList);

// Installs `plan` into the installation at `baseDir`. Ok: kNewRelease (or
// kUntouched for an empty plan). Failed: kUntouched when nothing had changed,
// kOldRelease after a rollback, kUnfinished when neither direction could be
// completed. `trace`, when set, sees every file-system call made.
InstallOutcome RunInstallTransaction(const std::string& baseDir, const InstallPlan& plan, FsTrace* trace = nullptr);

// Finishes an install that a killed or failed run left (its journal): rolls it
// forward, or back when forward fails. Ok with kUntouched when there was none,
// kNewRelease or kOldRelease when done. Failed with kUnfinished when neither
// worked: the caller must not start the program. Needs no network.
InstallOutcome FinishInterruptedInstall(const std::string& baseDir, FsTrace* trace = nullptr);

// Whether a journal waits in the installation, or whether that cannot be told
// (a link in place of the hold folder): either way no program may be started.
bool HasInterruptedInstall(const std::string& baseDir);

}  // namespace freshen
