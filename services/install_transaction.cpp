/*
 * Moves a plan's files from the hold folder into the installation as one journaled transaction.
 * Prepare compares the plan with the tree and builds a Journal, and FormatJournal turns it into
 * text sealed by a SHA-256 line. FillHold readies the held modes, links, extra copies and
 * hard-link undo copies, and renaming journal.new to journal is the commit. RollForward applies
 * the steps and RollBack reverses them; each checks which names exist, so either can run again.
 * Recover picks a direction after a failure, Conclude removes the journal and then the work
 * folder, and FinishInterruptedInstall re-runs a journal that a start finds waiting.
 */
#include "services/install_transaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "services/file_io.h"
#include "services/free_space.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/release_index.h"
#include "services/sha256.h"
#include "services/windows_names.h"

namespace freshen {
namespace {

// Every journal and work name sits under the hold folder, so CheckPlanNames can refuse plan names
// inside it, and temporary names stay short whatever the length of the target name.
const std::string kHold = kHoldFolderName;
const std::string kJournal = kHold + "/journal";
const std::string kJournalNew = kHold + "/journal.new";
const std::string kWork = kHold + "/txn";  // undo copies and new links, by step number
// ParseJournal refuses any first line other than exactly this text.
constexpr char kJournalHeader[] = "freshen-install-journal 1";
// Room a transaction may take besides what is already held: its journal, and a
// block per folder entry it adds, as a generous bound for directory growth.
constexpr uint64_t kBytesPerEntry = 4096;

// kPlace covers files and links alike: a link is first made in the work folder, so both end as one
// rename from `held` to `name`.
enum class StepKind { kPlace, kMode, kRemove };

// One journal line. `number` is the plan op's index and also names the undo copy under kWork.
// Removals that are skipped leave gaps in the numbers.
struct Step {
  StepKind kind = StepKind::kPlace;
  size_t number = 0;
  bool existed = false;  // kPlace: something stood at `name` before
  std::string name;
  std::string held;  // kPlace: relative to the installation, inside the hold
  // `mode` and `oldMode` go into the journal only for kMode. A kPlace mode is already on its held
  // file before the commit, so a parsed kPlace step carries 0.
  uint32_t mode = 0;
  uint32_t oldMode = 0;
  // For step 7 this is kWork + "/7". Prepare's own work names are "c<i>" and "l<i>", so they never
  // meet a backup name.
  std::string Backup() const { return kWork + "/" + std::to_string(number); }
};

// RollForward applies the three lists in field order, and RollBack walks steps and makeFolders in
// reverse.
struct Journal {
  std::vector<std::string> makeFolders;  // outermost first
  std::vector<Step> steps;
  std::vector<std::string> removeFolders;  // innermost first, removed only when empty
  // Not written down: a held file named by more than one step is copied for each
  // further step (copy -> original), since a rename can take it only once and
  // each name may want its own mode.
  std::map<std::string, std::string> copies;
  // Sizes of the extra copies. Unlike a rename or a hard link, a copy takes new blocks, so the
  // free-space check counts it.
  uint64_t copyBytes = 0;
};

// Percent-encoding keeps a space or newline in a name from splitting a journal line; ParseJournal
// undoes it with PercentDecode on each space-separated token.
std::string Encode(const std::string& text) { return PercentEncode(text, "/"); }

// Line order is: header, mkdir lines, one line per step in plan order, rmdir lines, then "end
// <hex>". A step line looks like "place 3 1 <name> <held>", where 1 means something stood at the
// name.
std::string FormatJournal(const Journal& journal) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const std::string& folder : journal.makeFolders) text += "mkdir " + Encode(folder) + "\n";
  for (const Step& step : journal.steps) {
    const std::string number = std::to_string(step.number);
    switch (step.kind) {
      case StepKind::kPlace:
        text += "place " + number + (step.existed ? " 1 " : " 0 ") + Encode(step.name) + " " + Encode(step.held) + "\n";
        break;
      case StepKind::kMode:
        text += "mode " + number + " " + FormatMode(step.mode) + " " + FormatMode(step.oldMode) + " " +
                Encode(step.name) + "\n";
        break;
      case StepKind::kRemove: text += "remove " + number + " " + Encode(step.name) + "\n"; break;
    }
  }
  for (const std::string& folder : journal.removeFolders) text += "rmdir " + Encode(folder) + "\n";
  // The hash covers the header and every line before it, so a torn or half-written journal fails
  // ParseJournal rather than being acted on.
  return text + "end " + Sha256Hex(text) + "\n";
}

// Splits at each single space and keeps empty tokens: "a  b" gives "a", "", "b", and "" gives one
// empty token, so the result is never empty and decoded[0] always exists.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    tokens.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// The end line and checksum are checked before any line is parsed. An unknown or malformed line
// fails the whole journal; no line is ever skipped.
Result<Journal> ParseJournal(const std::string& text) {
  const auto damaged = [](const std::string& why) { return Status::Fail("the install journal is damaged: " + why); };
  const size_t endLine = text.rfind("end ");
  // The last "end " must begin a line. Only a header can come before it without a newline, and the
  // header check then refuses that.
  if (endLine == std::string::npos || (endLine > 0 && text[endLine - 1] != '\n')) return damaged("it has no end");
  // The end line must be exactly "end <hex>\n", so any bytes after it fail too.
  if (text.substr(endLine) != "end " + Sha256Hex(text.substr(0, endLine)) + "\n") return damaged("its check sum");
  Journal journal;
  size_t start = 0;
  bool first = true;
  // Every line before endLine ends in '\n', because endLine itself follows one.
  while (start < endLine) {
    const size_t newline = text.find('\n', start);
    const std::string line = text.substr(start, newline - start);
    start = newline + 1;
    if (first) {
      if (line != kJournalHeader) return damaged("unknown header \"" + line + "\"");
      first = false;
      continue;
    }
    const std::vector<std::string> tokens = Split(line);
    std::vector<std::string> decoded;
    for (const std::string& token : tokens) {
      auto plain = PercentDecode(token);
      if (!plain) return damaged("line \"" + line + "\"");
      decoded.push_back(std::move(*plain));
    }
    // A decoded token may hold spaces again; the token counts below were fixed before decoding.
    const std::string& what = decoded[0];
    const auto number = [&](size_t i) { return static_cast<size_t>(std::strtoull(decoded[i].c_str(), nullptr, 10)); };
    Step step;
    if (what == "mkdir" && decoded.size() == 2 && IsPlainRelativeName(decoded[1])) {
      journal.makeFolders.push_back(decoded[1]);
      continue;
    }
    if (what == "rmdir" && decoded.size() == 2 && IsPlainRelativeName(decoded[1])) {
      journal.removeFolders.push_back(decoded[1]);
      continue;
    }
    // Each kind needs its exact token count. A place line is kind, number, flag, name and held:
    // five tokens, and both names must be plain.
    if (what == "place" && decoded.size() == 5 && IsPlainRelativeName(decoded[3]) && IsPlainRelativeName(decoded[4])) {
      // Only the token "1" marks an existing entry; any other flag reads as false.
      step = {StepKind::kPlace, number(1), decoded[2] == "1", decoded[3], decoded[4], 0, 0};
    } else if (what == "mode" && decoded.size() == 5 && IsPlainRelativeName(decoded[4]) && ParseMode(decoded[2]) &&
               ParseMode(decoded[3])) {
      step = {StepKind::kMode, number(1), false, decoded[4], {}, *ParseMode(decoded[2]), *ParseMode(decoded[3])};
    } else if (what == "remove" && decoded.size() == 3 && IsPlainRelativeName(decoded[2])) {
      step = {StepKind::kRemove, number(1), false, decoded[2], {}, 0, 0};
    } else {
      return damaged("line \"" + line + "\"");
    }
    journal.steps.push_back(std::move(step));
  }
  return journal;
}

// The test hook: FRESHEN_TEST_KILL_AT names the step at which the process dies.
class KillSwitch {
 public:
  // Only a switch built with armed true reads the variable. Recover and FinishInterruptedInstall
  // use disarmed switches, so recovery is never killed by the hook.
  explicit KillSwitch(bool armed) {
    const char* at = armed ? std::getenv("FRESHEN_TEST_KILL_AT") : nullptr;
    if (at) at_ = at;
  }
  // An unset or empty variable leaves at_ empty, and then nothing is ever killed.
  void At(const std::string& step) const {
    if (!at_.empty() && at_ == step) KillNow();
  }
  // Moves aside and placements count together: "after-rename-2" is the second rename of this run,
  // whichever kind it was.
  void Renamed() { At("after-rename-" + std::to_string(++renames_)); }

 private:
  std::string at_;
  int renames_ = 0;
};

// A name that cannot be examined counts as absent here, whereas HasInterruptedInstall counts it as
// present.
bool Exists(const InstallRoot& root, const std::string& name) {
  const auto node = root.Stat(name);
  return node && node->type != NodeType::kMissing;
}

// What a step's names hold now. A name that cannot be examined fails the step,
// so a step is never taken as done because its file could not be seen.
struct Presence {
  bool target = false;
  bool held = false;
  bool backup = false;
};

// An empty `held` (kMode, kRemove) is not examined and its flag stays false. The backup is looked
// at for every kind.
Result<Presence> Look(const InstallRoot& root, const Step& step) {
  Presence presence;
  for (auto [name, flag] : {std::pair{&step.name, &presence.target}, std::pair{&step.held, &presence.held}}) {
    if (name->empty()) continue;
    const auto node = root.Stat(*name);
    if (!node) return node.status();
    *flag = node->type != NodeType::kMissing;
  }
  const auto backup = root.Stat(step.Backup());
  if (!backup) return backup.status();
  presence.backup = backup->type != NodeType::kMissing;
  return presence;
}

// Brings the installation to the journal's new release. Each step finds out
// whether it already happened, so this can run again after any interruption.
Status RollForward(const InstallRoot& root, const Journal& journal, KillSwitch& kill) {
  // makeFolders comes sorted, so each parent is made before its children.
  for (const std::string& folder : journal.makeFolders) {
    if (Status made = root.MakeFolder(folder); !made) return made;
  }
  for (const Step& step : journal.steps) {
    const auto seen = Look(root, step);
    if (!seen) return seen.status();
    switch (step.kind) {
      case StepKind::kPlace: {
        // A held name that is gone marks a placement as done. RollBack reads the same sign to tell
        // placed steps from unplaced ones.
        if (!seen->held) break;  // moved into place already
        // Only when FillHold could not hard-link an undo copy. Once the move aside has happened,
        // the target is gone and this is skipped on a re-run.
        if (step.existed && !seen->backup && seen->target) {
          // No undo copy could be linked: the old entry moves aside instead.
          if (Status moved = root.Rename(step.name, step.Backup()); !moved) return moved;
          kill.Renamed();
        }
        if (Status moved = root.Rename(step.held, step.name); !moved) return moved;
        kill.Renamed();
        break;
      }
      case StepKind::kMode:
        // Runs on every pass. Setting the same mode again gives the same result, so no presence
        // check is needed.
        if (Status set = root.SetMode(step.name, step.mode); !set) return set;
        break;
      case StepKind::kRemove:
        // The file moves to its backup name rather than being deleted, so RollBack can put it
        // back. An existing backup shows the move already happened.
        if (seen->target && !seen->backup) {
          if (Status moved = root.Rename(step.name, step.Backup()); !moved) return moved;
          kill.Renamed();
        }
        break;
    }
  }
  // Innermost first, so "a/b" can go before "a" is tried.
  for (const std::string& folder : journal.removeFolders) {
    if (auto removed = root.RemoveEmptyFolder(folder); !removed) return removed.status();
  }
  // One sync covers every rename, mode and removal above.
  return root.SyncFileSystem();
}

// Brings the installation back to the release the journal replaced, from the
// undo copies; as re-runnable as RollForward. New content goes back to where it
// was held (which also marks the step as undone) before the old returns.
Status RollBack(const InstallRoot& root, const Journal& journal) {
  // Steps are undone in the reverse of the order RollForward applied them.
  for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
    const auto seen = Look(root, *step);
    if (!seen) return seen.status();
    const bool target = seen->target;
    const bool backup = seen->backup;
    switch (step->kind) {
      case StepKind::kPlace: {
        const bool held = seen->held;
        // The held file is gone, so the new entry was placed, but the old one has no backup:
        // nothing is left to restore it from.
        if (!held && step->existed && !backup) {
          return Status::Fail("the earlier " + root.path() + step->name + " is gone; it cannot be put back");
        }
        // A held file that is still present means the step was never placed, so whatever stands at
        // the name is the old entry. If a target exists, it stays.
        bool placed = target;
        // Held gone and target present: the new content sits at the name, so it goes back to
        // `held`. Example: existed, backup present, target present, held missing: move target to
        // held, then restore the backup.
        if (!held && target) {
          if (Status moved = root.Rename(step->name, step->held); !moved) return moved;
          placed = false;
        }
        // Also covers an old entry that was moved aside but never replaced: held present, target
        // missing, backup present.
        if (step->existed && backup && !placed) {
          if (Status restored = root.Rename(step->Backup(), step->name); !restored) return restored;
        }
        break;
      }
      case StepKind::kMode:
        // The old mode is set back only if the file is there; a missing file has nothing to reset.
        if (target) {
          if (Status set = root.SetMode(step->name, step->oldMode); !set) return set;
        }
        break;
      case StepKind::kRemove:
        // Backup present and name empty means the removal happened. The parent may have been
        // removed as emptied, so it is opened with the same call RunInstallTransaction uses for
        // the hold before the rename.
        if (backup && !target) {
          if (auto folder = root.OpenFolder(ParentOf(step->name), true); !folder) return folder.status();
          if (Status restored = root.Rename(step->Backup(), step->name); !restored) return restored;
        }
        break;
    }
  }
  // Folders this transaction made are removed innermost first, and only when empty.
  for (auto folder = journal.makeFolders.rbegin(); folder != journal.makeFolders.rend(); ++folder) {
    if (auto removed = root.RemoveEmptyFolder(*folder); !removed) return removed.status();
  }
  return root.SyncFileSystem();
}

// The journal goes first (the install is then complete as far as any later
// start is concerned), then the undo copies it pointed at.
Status Conclude(const InstallRoot& root, const KillSwitch& kill) {
  // After this removal and sync, a later start finds no journal and only clears leftovers.
  if (Status removed = root.Remove(kJournal); !removed) return removed;
  if (Status synced = root.SyncFolder(kHold); !synced) return synced;
  kill.At("journal-removed");
  (void)root.RemoveTree(kWork);  // leftovers are cleared by the next transaction
  return Status::Ok();
}

// After a failure while applying: back to the old release, else on to the new one.
InstallOutcome Recover(const InstallRoot& root, const Journal& journal, const std::string& cause, bool live) {
  KillSwitch disarmed(false);
  const std::string started = live ? "" : "an earlier run's install was interrupted; ";
  const Status back = RollBack(root, journal);
  // When a file was in use, Conclude is skipped, so the journal and held files survive for a later
  // start.
  if (back && root.sawFileInUse()) {
    // Windows: a file in use could not be replaced. The earlier release is whole again, and the journal
    // with its held files stays, so a start that finds the file free completes the install offline.
    return {Status::Fail(started + cause + "; the earlier release was put back, and the install will be completed " +
                         "at the next start once that program has closed the file"),
            TreeState::kOldRelease, "rolled back, journal kept: a file was in use"};
  }
  // A full rollback with a removed journal is kOldRelease. It counts as a failure only for a live
  // install.
  if (back) {
    if (Status done = Conclude(root, disarmed); !done) {
      // The journal stays, and with it the held files: the next start completes the install.
      return {
          Status::Fail(started + cause + "; the earlier release was put back, but its journal could not be removed (" +
                       done.cause() + "), so the next start will complete the install"),
          TreeState::kOldRelease, "rolled back, journal kept"};
    }
    const std::string detail = started + cause + "; the installation is as it was (the earlier release)";
    return {live ? Status::Fail(detail) : Status::Ok(), TreeState::kOldRelease, detail};
  }
  // Forward is tried only after rollback failed, and with a disarmed switch.
  const Status forward = RollForward(root, journal, disarmed);
  // If the forward run works but Conclude fails, this falls through to kUnfinished and the journal
  // stays for the next start.
  if (forward && Conclude(root, disarmed)) {
    return {Status::Ok(), TreeState::kNewRelease,
            started + cause + "; putting the earlier release back failed (" + back.cause() +
                "), so the new release was completed instead"};
  }
  return {Status::Fail(started + cause + "; putting the earlier release back failed too (" + back.cause() +
                       "): the installation holds parts of two releases until the next start finishes the install"),
          TreeState::kUnfinished, "unfinished"};
}

// Checks the plan alone, touching no file, so a refusal here leaves the tree untouched.
Status CheckPlanNames(const InstallPlan& plan) {
  std::set<std::string> names;
  for (const InstallOp& op : plan.ops) {
    if (!IsPlainRelativeName(op.name))
      return Status::Fail("refused \"" + op.name + "\": not a plain name inside the installation");
    // rfind(prefix, 0) == 0 tests for a prefix: the hold itself, anything inside it, and the lock
    // file are all refused.
    if (op.name == kHold || op.name.rfind(kHold + "/", 0) == 0 || op.name == kLockFileName) {
      return Status::Fail("refused " + op.name + ": the name is the installation's own");
    }
    if (!names.insert(op.name).second) return Status::Fail("refused " + op.name + ": named twice in one install");
    if constexpr (kWindowsNames) {
      if (const auto why = WhyWindowsRefuses(op.name)) return Status::Fail("refused " + op.name + ": " + *why);
    }
    if (op.kind == InstallOpKind::kPlaceFile) {
      // A held file must lie inside the hold and must not be the journal, journal.new, the work
      // folder or anything in it.
      const std::string held = kHold + "/" + op.held;
      if (!IsPlainRelativeName(op.held) || held == kJournal || held == kJournalNew || held == kWork ||
          held.rfind(kWork + "/", 0) == 0) {
        return Status::Fail("refused held file \"" + op.held + "\": not a plain name of the hold's own");
      }
    }
    // Only permission bits are allowed: 0755 passes, while 04755 (setuid) is refused.
    if ((op.kind == InstallOpKind::kPlaceFile || op.kind == InstallOpKind::kSetMode) && op.mode > 0777) {
      return Status::Fail("refused " + op.name + ": mode " + FormatMode(op.mode) + " is more than permission bits");
    }
    if (op.kind == InstallOpKind::kPlaceLink && op.linkTarget.empty()) {
      return Status::Fail("refused " + op.name + ": a link needs a target");
    }
  }
  if constexpr (kWindowsNames) {
    if (const auto pair = FindCaseCollision(names)) {
      return Status::Fail("refused " + pair->first + " and " + pair->second +
                          ": the names differ only in case, and Windows takes them as one");
    }
  }
  // The set is sorted, so lower_bound(name + "/") finds the first name under name/. For {"a",
  // "a.txt", "a/b"}, '.' sorts before '/', so "a" finds "a/b" and is refused.
  for (const std::string& name : names) {
    const auto below = names.lower_bound(name + "/");
    if (below != names.end() && below->rfind(name + "/", 0) == 0) {
      return Status::Fail("refused " + name + ": it is a file and the folder of " + *below + " at once");
    }
  }
  return Status::Ok();
}

// Works out the journal from the plan and what the installation holds now;
// writes nothing.
Result<Journal> Prepare(const InstallRoot& root, const InstallPlan& plan) {
  Journal journal;
  std::set<std::string> makeFolders;
  std::set<std::string> emptiedCandidates;
  std::set<std::string> usedHeld;
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    const InstallOp& op = plan.ops[i];
    const std::string shown = root.path() + op.name;
    const auto node = root.Stat(op.name);
    if (!node) return node.status();
    const NodeType type = node->type;
    // Only a link that the installed release made may be replaced or removed.
    if (type == NodeType::kLink && !plan.ownLinks.contains(op.name)) {
      return Status::Fail("refused " + shown + ": it is a symbolic link freshen did not make; remove it and run again");
    }
    if (type == NodeType::kOther) return Status::Fail("refused " + shown + ": it is not a file, folder or link");

    Step step;
    step.number = i;
    step.name = op.name;
    switch (op.kind) {
      case InstallOpKind::kPlaceFile:
      case InstallOpKind::kPlaceLink: {
        if (type == NodeType::kFolder) return Status::Fail("cannot replace the folder " + shown + " with a file");
        // A set gathers the missing folders, so ones shared by several ops are made once.
        auto missing = root.MissingFolders(op.name);
        if (!missing) return missing.status();
        makeFolders.insert(missing->begin(), missing->end());
        step.kind = StepKind::kPlace;
        // `existed` is what makes FillHold create an undo copy and RollBack restore one.
        step.existed = type != NodeType::kMissing;
        step.mode = op.mode;
        if (op.kind == InstallOpKind::kPlaceFile) {
          step.held = kHold + "/" + op.held;
          const auto held = root.Stat(step.held);
          if (!held) return held.status();
          if (held->type != NodeType::kFile) {
            return Status::Fail("cannot install " + op.name + ": its held file " + root.path() + step.held +
                                " is missing or not a file");
          }
          // The first op naming a held file takes it by rename. Each later one gets a copy: if ops
          // 2 and 5 both name "abc", op 5 is placed from kWork + "/c5".
          if (!usedHeld.insert(step.held).second) {
            const std::string copy = kWork + "/c" + std::to_string(i);
            journal.copies[copy] = step.held;
            journal.copyBytes += held->size;
            step.held = copy;
          }
        } else {
          // FillHold makes the new link at this work name.
          step.held = kWork + "/l" + std::to_string(i);
        }
        break;
      }
      case InstallOpKind::kSetMode:
        if (type != NodeType::kFile) return Status::Fail("cannot set the mode of " + shown + ": it is not a file");
        step.kind = StepKind::kMode;
        step.mode = op.mode;
        // Masked to permission bits, so a rollback sets back only those.
        step.oldMode = node->mode & 0777;
        break;
      case InstallOpKind::kRemove:
        // This makes no step, so the step numbers here keep gaps.
        if (type != NodeType::kFile && type != NodeType::kLink) continue;  // gone already, or a folder not ours
        step.kind = StepKind::kRemove;
        // Each ancestor becomes a candidate: "a/b/c" adds "a/b" and "a".
        for (std::string folder = ParentOf(op.name); !folder.empty(); folder = ParentOf(folder)) {
          emptiedCandidates.insert(folder);
        }
        break;
    }
    journal.steps.push_back(std::move(step));
  }
  journal.makeFolders.assign(makeFolders.begin(), makeFolders.end());  // "a" sorts before "a/b"
  // The reverse of sorted order puts "a/b" before "a", so the innermost folder goes first.
  journal.removeFolders.assign(emptiedCandidates.rbegin(), emptiedCandidates.rend());
  return journal;
}

// O_EXCL refuses an existing destination; the work folder was cleared and made anew before
// FillHold runs. Durability comes later, from RunInstallTransaction's single SyncFileSystem.
Status CopyHeld(const InstallRoot& root, const std::string& from, const std::string& to) {
  auto in = root.OpenFile(from, O_RDONLY);
  if (!in) return in.status();
  auto out = root.OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return out.status();
  char buffer[1 << 16];
  ssize_t got;
  while ((got = ::read(in->get(), buffer, sizeof buffer)) > 0) {
    // write may take fewer bytes than asked, so each buffer is written until it is all out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out->get(), buffer + done, static_cast<size_t>(got - done));
      if (put <= 0) return Status::Fail("cannot copy " + root.path() + from + " to " + root.path() + to);
      done += put;
    }
  }
  if (got < 0) return Status::Fail("cannot read " + root.path() + from);
  return Status::Ok();
}

// Everything the journal relies on, made in the hold: modes on held files, the
// new links, undo copies of what will be replaced.
Status FillHold(const InstallRoot& root, const InstallPlan& plan, const Journal& journal) {
  // Steps carry the plan index, which maps each step back to its op.
  std::map<size_t, const InstallOp*> ops;
  for (size_t i = 0; i < plan.ops.size(); ++i) ops[i] = &plan.ops[i];
  for (const Step& step : journal.steps) {
    if (step.kind != StepKind::kPlace) continue;
    const InstallOp& op = *ops.at(step.number);
    // The copy is made before its mode is set, since SetMode below works on step.held, which is
    // the copy's name.
    if (const auto copy = journal.copies.find(step.held); copy != journal.copies.end()) {
      if (Status copied = CopyHeld(root, copy->second, copy->first); !copied) return copied;
    }
    if (op.kind == InstallOpKind::kPlaceFile) {
      // Every held name gets its own op's mode; this is why shared held files are copied.
      if (Status set = root.SetMode(step.held, op.mode); !set) return set;
    } else if (Status made = root.MakeLink(step.held, op.linkTarget); !made) {
      return made;
    }
    // A file that cannot be linked (an immutable one, a file system without
    // hard links) is moved aside while applying instead.
    if (step.existed) (void)root.HardLink(step.name, step.Backup());
  }
  return Status::Ok();
}

// O_TRUNC replaces any leftover journal.new. The text becomes durable only through the
// SyncFileSystem that follows in RunInstallTransaction.
Status WriteJournalText(const InstallRoot& root, const std::string& text) {
  auto file = root.OpenFile(kJournalNew, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) return file.status();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(file->get(), text.data() + done, text.size() - done);
    if (put <= 0) return Status::Fail("cannot write the install journal " + root.path() + kJournalNew);
    done += static_cast<size_t>(put);
  }
  return Status::Ok();
}

// Reads the whole journal into memory, then leaves all checking to ParseJournal.
Result<std::string> ReadJournalText(const InstallRoot& root) {
  auto file = root.OpenFile(kJournal, O_RDONLY);
  if (!file) return file.status();
  std::string text;
  char buffer[1 << 14];
  ssize_t got;
  while ((got = ::read(file->get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  if (got < 0) return Status::Fail("cannot read the install journal " + root.path() + kJournal);
  return text;
}

}  // namespace

// Sets make the result sorted and free of duplicates. A name in both lists is kept, even when the
// two lists spell it with different separators.
std::vector<InstallOp> RemovalsFor(const KeyValueMap& installedList, const KeyValueMap& newList) {
  std::set<std::string> kept;
  for (const auto& [raw, value] : newList) {
    if (const auto name = SafeRelativePath(raw)) kept.insert(*name);
  }
  std::set<std::string> removed;
  for (const auto& [raw, value] : installedList) {
    const auto name = SafeRelativePath(raw);
    // Names that are not safe or are reserved are never removed, even when the new list lacks
    // them.
    if (!name || IsReservedName(*name) || kept.contains(*name)) continue;
    removed.insert(*name);
  }
  std::vector<InstallOp> ops;
  for (const std::string& name : removed) ops.push_back(InstallOp::Remove(name));
  return ops;
}

// Every early return before the commit reports kUntouched. After the commit, the outcome comes
// from RollForward, Recover or Conclude.
InstallOutcome RunInstallTransaction(const std::string& baseDir, const InstallPlan& plan, FsTrace* trace) {
  const auto untouched = [](const Status& why) { return InstallOutcome{why, TreeState::kUntouched, why.cause()}; };
  auto opened = InstallRoot::Open(baseDir);
  if (!opened) return untouched(opened.status());
  InstallRoot& root = *opened;
  root.SetTrace(trace);
  // The root is opened first, so a bad baseDir fails even with an empty plan.
  if (plan.ops.empty()) return {Status::Ok(), TreeState::kUntouched, "nothing to install"};
  if (Status names = CheckPlanNames(plan); !names) return untouched(names);

  if (auto hold = root.OpenFolder(kHold, true); !hold) return untouched(hold.status());
  // A waiting journal must be finished by FinishInterruptedInstall before a new plan can start.
  if (Exists(root, kJournal)) {
    return {Status::Fail("an interrupted install waits to be finished first"), TreeState::kUnfinished, "journal found"};
  }
  auto prepared = Prepare(root, plan);
  if (!prepared) return untouched(prepared.status());
  const Journal& journal = *prepared;
  const std::string journalText = FormatJournal(journal);

  const auto free = FreeBytesAt(root.fd());
  if (!free) return untouched(free.status());
  // For example: a 400-byte journal, no copies, 3 steps and 1 new folder need 400 + 4096 × 4 =
  // 16784 bytes.
  const uint64_t needed =
      journalText.size() + journal.copyBytes + kBytesPerEntry * (journal.steps.size() + journal.makeFolders.size());
  if (Status room = CompareFreeSpace(needed, *free, root.path()); !room) return untouched(room);

  KillSwitch kill(true);
  // Before the commit, cleanup removes only work files and journal.new, so the installation itself
  // stays as it was.
  const auto failedBeforeCommit = [&](const Status& why) {
    (void)root.RemoveTree(kWork);
    (void)root.Remove(kJournalNew);
    return untouched(why);
  };
  // Leftover undo copies of an earlier finished run are cleared here. If that fails, there is
  // nothing of this run to clean up.
  if (Status cleared = root.RemoveTree(kWork); !cleared) return untouched(cleared);
  if (Status made = root.MakeFolder(kWork); !made) return failedBeforeCommit(made);
  if (Status filled = FillHold(root, plan, journal); !filled) return failedBeforeCommit(filled);
  if (Status written = WriteJournalText(root, journalText); !written) return failedBeforeCommit(written);
  // One call for every held file, undo copy and the journal's text: far cheaper
  // than an fsync each.
  if (Status synced = root.SyncFileSystem(); !synced) return failedBeforeCommit(synced);
  kill.At("held-synced");
  // The rename is the commit point: from here on, a start that finds the journal will finish the
  // install.
  if (Status committed = root.Rename(kJournalNew, kJournal); !committed) return failedBeforeCommit(committed);
  if (Status synced = root.SyncFolder(kHold); !synced) {
    // The journal may or may not be durable: the installation is still untouched, so take it back.
    (void)root.Remove(kJournal);
    return failedBeforeCommit(synced);
  }
  kill.At("journal-written");

  // A failure while applying goes to Recover as a live run.
  if (Status applied = RollForward(root, journal, kill); !applied) {
    return Recover(root, journal, applied.cause(), true);
  }
  kill.At("renames-done");
  // The tree already holds the new release, so a journal that cannot be removed still counts as
  // Ok.
  if (Status done = Conclude(root, kill); !done) {
    return {Status::Ok(), TreeState::kNewRelease, "installed; the journal stays until the next start: " + done.cause()};
  }
  return {Status::Ok(), TreeState::kNewRelease, "installed " + std::to_string(journal.steps.size()) + " change(s)"};
}

// Runs at start-up. A kUnfinished result tells the caller not to start the program.
InstallOutcome FinishInterruptedInstall(const std::string& baseDir, FsTrace* trace) {
  if (IsMissing(baseDir)) {
    return {Status::Ok(), TreeState::kUntouched, "no installation yet"};  // nothing can have been interrupted in it
  }
  auto opened = InstallRoot::Open(baseDir);
  // If the installation cannot be opened, whether an install waits cannot be told, so the result
  // is kUnfinished.
  if (!opened) return {opened.status(), TreeState::kUnfinished, opened.cause()};
  InstallRoot& root = *opened;
  root.SetTrace(trace);
  const auto journalNode = root.Stat(kJournal);
  if (!journalNode) return {journalNode.status(), TreeState::kUnfinished, journalNode.cause()};
  // No journal: nothing was committed or waits, so only leftovers are cleared.
  if (journalNode->type == NodeType::kMissing) {
    // Leftovers of a transaction that never committed or had finished.
    (void)root.Remove(kJournalNew);
    (void)root.RemoveTree(kWork);
    return {Status::Ok(), TreeState::kUntouched, "no interrupted install"};
  }
  auto text = ReadJournalText(root);
  if (!text) return {text.status(), TreeState::kUnfinished, text.cause()};
  auto journal = ParseJournal(*text);
  // A damaged journal is not acted on in either direction.
  if (!journal) {
    return {Status::Fail(journal.cause() + "; the installation may hold parts of two releases"), TreeState::kUnfinished,
            journal.cause()};
  }
  KillSwitch disarmed(false);
  // Forward first. Only if that fails does Recover try rolling back, with live false.
  if (Status forward = RollForward(root, *journal, disarmed); !forward) {
    return Recover(root, *journal, "finishing it failed: " + forward.cause(), false);
  }
  // The tree holds the new release, but the failed status is passed on.
  if (Status done = Conclude(root, disarmed); !done) {
    return {done, TreeState::kNewRelease, "finished an interrupted install, but " + done.cause()};
  }
  return {Status::Ok(), TreeState::kNewRelease, "finished the install an earlier run had begun"};
}

// Opening failure means no installation and returns false. A Stat failure returns true, since
// whether a journal waits cannot be told.
bool HasInterruptedInstall(const std::string& baseDir) {
  auto root = InstallRoot::Open(baseDir);
  if (!root) return false;
  const auto node = root->Stat(kJournal);
  return !node || node->type != NodeType::kMissing;
}

}  // namespace freshen
