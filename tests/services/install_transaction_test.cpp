/*
 * Tests the install transaction that turns one installed release into another from files already
 * waiting in the installation's hold folder. Each test lays the old release with Lay and builds
 * the plan with PlanFor, which also writes the held files. It then runs RunInstallTransaction or
 * FinishInterruptedInstall and compares the tree, as Describe shows it, with the expected release.
 * Kill tests run the update in a child process that FRESHEN_TEST_KILL_AT stops at a named step,
 * then finish it in the parent and check that exactly one release remains. Other cases cover
 * refused plans, planted symbolic links, the order of syncs and renames seen by a trace, rollback
 * after failed renames, a full disk, the lock and a damaged journal.
 */
#include "services/install_transaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "services/install_lock.h"
#include "tests/support/system.h"
#include "tests/support/temp_tree.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/small_mount.h"
#endif

namespace fs = std::filesystem;

namespace freshen {
namespace {

using testing::kLinksCanBeMade;
using testing::kModesApply;
using testing::TempTree;

// One entry of a release as it lies in an installation.
struct Entry {
  std::string content;  // a file's bytes, or a link's target
  // When true, content is the link's target, and both Lay and PlanFor ignore mode.
  bool link = false;
  // Octal permission bits, applied only to files and only where kModesApply holds.
  uint32_t mode = 0644;
};
using Release = std::map<std::string, Entry>;

// Placed as a top-level entry of the new release, so installing must work at that name length.
const std::string kLongName(255, 'n');  // the longest name ext4 and tmpfs allow

// Where links cannot be made, the releases hold none.
Release WithoutLinksWhereNoneCanBeMade(Release release) {
  // The release is taken by value, so erasing its links leaves the caller's map as it was.
  if (!kLinksCanBeMade) std::erase_if(release, [](const auto& entry) { return entry.second.link; });
  return release;
}

// The release laid before each test: a versioned library behind a link, a folder whose only file
// the new release drops, and the client's own list and manifest.
Release OldRelease() {
  return WithoutLinksWhereNoneCanBeMade({
      {"program", {"old program", false, 0755}},
      {"lib/libfoo.so.5.1", {"old lib"}},
      {"lib/libfoo.so.5", {"libfoo.so.5.1", true}},
      {"data/keep.txt", {"same"}},
      {"data/old-only/gone.txt", {"bye"}},
      {"tool.sh", {"script"}},
      {"freshen-files.txt", {"old list"}},
      {"freshen-manifest.txt", {"old manifest"}},
  });
}

// Against OldRelease this changes content, points the same link name at a new library, adds a
// nested folder, changes only one mode, adds a 255-character name and drops
// data/old-only/gone.txt.
Release NewRelease() {
  return WithoutLinksWhereNoneCanBeMade({
      {"program", {"new program", false, 0755}},
      {"lib/libfoo.so.5.2", {"new lib"}},
      {"lib/libfoo.so.5", {"libfoo.so.5.2", true}},
      {"data/keep.txt", {"same"}},
      {"new/deep/file.txt", {"fresh"}},
      {"tool.sh", {"script", false, 0755}},  // only its mode changes
      {kLongName, {"long"}},
      {"freshen-files.txt", {"new list"}},
      {"freshen-manifest.txt", {"new manifest"}},
  });
}

// A file as Describe shows it: its mode where modes apply, then its content.
std::string Shown(uint32_t mode, const std::string& content) {
  if (!kModesApply) return content;
  char shown[8];
  // For example, mode 0755 and content "x" give "755 x". The buffer of eight holds up to four
  // octal digits, the space and the terminator.
  std::snprintf(shown, sizeof shown, "%03o ", mode);
  return shown + content;
}

// Every entry below `folder` except the client's own working names: files with
// mode and content, links with their target, folders (so an empty one left
// behind shows).
std::map<std::string, std::string> Describe(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // A missing folder yields an empty map instead of an iterator error, so a tree that is gone
  // compares as empty.
  if (!fs::exists(folder, ec)) return entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // Not fs::relative: it resolves links, naming a link after what it leads to.
    const std::string name = it->path().lexically_relative(folder).generic_string();
    // The hold and the lock file are skipped, and the iterator does not descend into the hold, so
    // held files and the journal never enter a comparison.
    if (name == ".freshen-hold" || name == "freshen-lock") {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status and not status, so a link shows as a link and not as what it leads to; by
    // default the iterator also does not follow links into folders.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "-> " + fs::read_symlink(it->path()).generic_string();
    } else if (fs::is_directory(status)) {
      // Folders get a trailing slash and no content, so an empty folder left behind shows as a
      // difference.
      entries[name + "/"] = "";
    } else {
      // Only the permission bits are kept, so a file set to 0644 with content "same" shows as "644
      // same".
      const auto mode = static_cast<uint32_t>(status.permissions() & fs::perms::all);
      entries[name] = Shown(mode, TempTree::ReadFile(it->path().string()));
    }
  }
  return entries;
}

// Writes every entry of a release below folder, making parent folders first; link targets are
// written as given, so a relative target resolves beside the link.
void Lay(const std::string& folder, const Release& release) {
  for (const auto& [name, entry] : release) {
    const std::string path = folder + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    if (entry.link) {
      fs::create_symlink(entry.content, path);
    } else {
      TempTree::WriteFile(path, entry.content);
      if (kModesApply) fs::permissions(path, static_cast<fs::perms>(entry.mode));
    }
  }
}

// The plan that turns the installed `from` into `to`, its new content held in
// the hold folder as "h<N>", as an update would have left it.
InstallPlan PlanFor(const std::string& app, const Release& from, const Release& to) {
  InstallPlan plan;
  size_t held = 0;
  for (const auto& [name, entry] : to) {
    const auto old = from.find(name);
    // An entry equal in kind and content stays in place; only a changed file mode becomes a
    // SetMode op, as for tool.sh going from 0644 to 0755.
    if (old != from.end() && old->second.link == entry.link && old->second.content == entry.content) {
      if (!entry.link && old->second.mode != entry.mode) plan.ops.push_back(InstallOp::SetMode(name, entry.mode));
      continue;
    }
    // A link needs no held file, because the op carries the target itself.
    if (entry.link) {
      plan.ops.push_back(InstallOp::PlaceLink(name, entry.content));
      continue;
    }
    // Held names are numbered in the sorted order of `to`. For the releases above, six files are
    // held: the two client lists as h0 and h1, lib/libfoo.so.5.2 as h2, new/deep/file.txt as h3,
    // the long name as h4 and program as h5.
    const std::string heldName = "h" + std::to_string(held++);
    TempTree::WriteFile(app + "/.freshen-hold/" + heldName, entry.content);
    plan.ops.push_back(InstallOp::PlaceFile(name, heldName, entry.mode));
  }
  // Every old name the new release lacks becomes a removal, here only data/old-only/gone.txt.
  // ownLinks lists the old release's links, so a link found at any other name, like the one
  // planted at program, is one the plan did not make.
  for (const auto& [name, entry] : from) {
    if (!to.contains(name)) plan.ops.push_back(InstallOp::Remove(name));
    if (entry.link) plan.ownLinks.insert(name);
  }
  return plan;
}

// Each test gets fresh temporary folders. The new release is laid in a separate tree only to be
// described, the old release is laid at app, and an outside folder holding a file and an empty
// folder shows whether anything beyond the installation was touched.
struct Fixture {
  TempTree tree;
  std::string app = tree.Path("app");
  std::map<std::string, std::string> oldTree;
  std::map<std::string, std::string> newTree;

  Fixture() {
    TempTree expected;
    Lay(expected.Path("new"), NewRelease());
    newTree = Describe(expected.Path("new"));
    Lay(app, OldRelease());
    oldTree = Describe(app);
    tree.File("outside/victim", "keep me").Folder("outside/dir");
  }
  // Each call writes the held files into the hold again, under the same h<N> names.
  InstallPlan Plan() const { return PlanFor(app, OldRelease(), NewRelease()); }
  std::map<std::string, std::string> Installed() const { return Describe(app); }
  std::map<std::string, std::string> Outside() const { return Describe(tree.Path("outside")); }
};

TEST(InstallTransaction, InstallsTheNewReleaseWithModesLinksAndRemovals) {
  Fixture fixture;
  // Two files that no release lists: one in a folder whose own files the update removes, one at
  // the top.
  fixture.tree.File("app/data/old-only/user-notes.txt", "not ours").File("app/mine.txt", "not ours either");
  const InstallOutcome outcome = RunInstallTransaction(fixture.app, fixture.Plan());
  ASSERT_TRUE(outcome.status) << outcome.status.cause();
  EXPECT_EQ(outcome.tree, TreeState::kNewRelease);

  auto expected = fixture.newTree;
  // Names no list of ours named stay, and so does the folder that holds one.
  expected["data/old-only/"] = "";
  expected["data/old-only/user-notes.txt"] = Shown(0644, "not ours");
  expected["mine.txt"] = Shown(0644, "not ours either");
  EXPECT_EQ(fixture.Installed(), expected);
  EXPECT_FALSE(HasInterruptedInstall(fixture.app));
  const auto hold = fixture.tree.Snapshot("app/.freshen-hold");
  // gtest streams the message only when the check fails, so begin() is read only when the hold is
  // not empty.
  EXPECT_TRUE(hold.empty()) << hold.begin()->first << " left in the hold";
}

// All three names must end up with the held bytes, so the held file has to stay readable after the
// first placement.
TEST(InstallTransaction, OneHeldFileInstalledUnderTwoNamesWithTheirOwnModes) {
  Fixture fixture;
  fixture.tree.File("app/.freshen-hold/same", "same bytes");
  InstallPlan plan;
  plan.ops = {InstallOp::PlaceFile("a/copy.sh", "same", 0755), InstallOp::PlaceFile("b/copy.txt", "same", 0644),
              InstallOp::PlaceFile("c/third", "same", 0600)};
  const InstallOutcome outcome = RunInstallTransaction(fixture.app, plan);
  ASSERT_TRUE(outcome.status) << outcome.status.cause();
  const auto installed = fixture.Installed();
  EXPECT_EQ(installed.at("a/copy.sh"), Shown(0755, "same bytes"));
  EXPECT_EQ(installed.at("b/copy.txt"), Shown(0644, "same bytes"));
  EXPECT_EQ(installed.at("c/third"), Shown(0600, "same bytes"));
}

// data/old-only held only gone.txt, which the plan removes, so the folder goes; data still holds
// keep.txt, so it stays.
TEST(InstallTransaction, FoldersARemovalEmptiesGoToo) {
  Fixture fixture;
  ASSERT_TRUE(RunInstallTransaction(fixture.app, fixture.Plan()).status);
  EXPECT_FALSE(fixture.tree.Exists("app/data/old-only"));
  EXPECT_TRUE(fixture.tree.Exists("app/data/keep.txt"));
}

TEST(InstallTransaction, RefusesPlansThatCannotBeInstalledAndTouchesNothing) {
  struct Row {
    std::string label;
    std::function<void(Fixture&, InstallPlan&)> change;
    std::string causeHas;
  };
  // Each row spoils an otherwise good plan or tree in one way and gives a fragment that the
  // refusal's cause must contain.
  const std::vector<Row> rows = {
      {"name outside", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::Remove("../outside/victim")); },
       "not a plain name"},
      {"hold name", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::Remove(".freshen-hold/x")); },
       "installation's own"},
      {"lock name", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::Remove("freshen-lock")); },
       "installation's own"},
      {"named twice", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::Remove("program")); }, "twice"},
      {"file and folder", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::PlaceLink("new/deep", "x")); },
       "at once"},
      {"held file missing",
       [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::PlaceFile("z", "absent", 0644)); }, "held file"},
      {"folder where a file goes", [](Fixture& f, InstallPlan&) { f.tree.Folder("app/new/deep/file.txt"); },
       "cannot replace the folder"},
      {"setuid mode", [](Fixture&, InstallPlan& p) { p.ops.push_back(InstallOp::SetMode("data/keep.txt", 04755)); },
       "permission bits"},
  };
  // Each row gets a fresh fixture, because each row changes the tree or the plan. A refusal must
  // come before any change, so the tree, the outcome and the missing journal all stay as they
  // were.
  for (const Row& row : rows) {
    Fixture fixture;
    InstallPlan plan = fixture.Plan();
    row.change(fixture, plan);
    const auto before = fixture.Installed();
    const InstallOutcome outcome = RunInstallTransaction(fixture.app, plan);
    EXPECT_FALSE(outcome.status) << row.label;
    EXPECT_EQ(outcome.tree, TreeState::kUntouched) << row.label;
    EXPECT_NE(outcome.status.cause().find(row.causeHas), std::string::npos)
        << row.label << ": " << outcome.status.cause();
    EXPECT_EQ(fixture.Installed(), before) << row.label;
    EXPECT_FALSE(HasInterruptedInstall(fixture.app)) << row.label;
  }
}

#ifndef _WIN32  // Wine makes no links
TEST(InstallTransaction, PlantedLinksMakeItFailCleanlyAndNothingOutsideIsTouched) {
  struct Row {
    std::string label;
    std::function<void(Fixture&)> plant;
    bool ok;  // the link was replaced or removed as a link, never followed
    std::string causeHas;
  };
  // Replaces whatever is at name, including a whole folder, with a link to target, making parent
  // folders first.
  const auto link = [](Fixture& f, const std::string& name, const std::string& target) {
    const std::string path = f.app + "/" + name;
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
  };
  const std::vector<Row> rows = {
      {"hold folder is a link",
       [&](Fixture& f) {
         // The real hold moves outside and a link takes its place, so the held files can still be
         // reached through the link.
         fs::rename(f.app + "/.freshen-hold", f.tree.Path("outside/hold"));
         link(f, ".freshen-hold", f.tree.Path("outside/hold"));
       },
       false, "symbolic link"},
      {"folder of a target is a link", [&](Fixture& f) { link(f, "new", f.tree.Path("outside/dir")); }, false,
       "symbolic link"},
      {"folder of a removal is a link", [&](Fixture& f) { link(f, "data/old-only", f.tree.Path("outside")); }, false,
       "symbolic link"},
      {"target is a foreign link", [&](Fixture& f) { link(f, "program", f.tree.Path("outside/victim")); }, false,
       "did not make"},
      {"journal's temporary name is a link",
       [&](Fixture& f) { link(f, ".freshen-hold/journal.new", f.tree.Path("outside/victim")); }, false,
       "symbolic link"},
      {"work folder is a link", [&](Fixture& f) { link(f, ".freshen-hold/txn", f.tree.Path("outside/dir")); }, true,
       ""},
  };
  for (const Row& row : rows) {
    Fixture fixture;
    InstallPlan plan = fixture.Plan();
    row.plant(fixture);
    const auto before = fixture.Installed();
    const auto outside = fixture.Outside();
    const InstallOutcome outcome = RunInstallTransaction(fixture.app, plan);
    EXPECT_EQ(outcome.status.ok(), row.ok) << row.label << ": " << outcome.status.cause();
    // For the row that is expected to succeed, causeHas is empty, and finding an empty string
    // always succeeds.
    EXPECT_NE(outcome.status.cause().find(row.causeHas), std::string::npos)
        << row.label << ": " << outcome.status.cause();
    if (!row.ok) {
      EXPECT_EQ(outcome.tree, TreeState::kUntouched) << row.label;
      EXPECT_EQ(fixture.Installed(), before) << row.label;
    }
    EXPECT_EQ(fixture.Outside(), outside) << row.label;
    // Recovery runs in every row, whether or not a journal was left, and it too must leave the
    // outside folder alone.
    const auto recovered = FinishInterruptedInstall(fixture.app);
    EXPECT_EQ(fixture.Outside(), outside) << row.label << " after recovery";
    if (row.label == "hold folder is a link") {
      EXPECT_FALSE(recovered.status) << "a run that cannot see its hold must not go on";
      EXPECT_TRUE(HasInterruptedInstall(fixture.app)) << "so no program is started";
    }
  }
}

#endif

// What the child of a kill test runs: the update from the old release to the new one.
bool RunPlanInChild(const std::string& app) {
  // Builds its own plan, which writes the held files again, and reports only whether the
  // transaction succeeded.
  return RunInstallTransaction(app, PlanFor(app, OldRelease(), NewRelease())).status.ok();
}

#ifdef _WIN32
// On Windows the child is a second run of this program, running this test alone.
constexpr char kChildApp[] = "FRESHEN_TEST_CHILD_APP";

TEST(InstallTransactionChild, RunsTheUpdateOfAKillTest) {
  const char* app = std::getenv(kChildApp);
  if (!app || !*app) GTEST_SKIP() << "the child of a kill test, started by one";
  // Leaving through exit makes the child's code 0 or 1, taken from the transaction and not from
  // gtest's result.
  std::exit(RunPlanInChild(app) ? 0 : 1);
}

// Runs the update from the old release to the new one in a child killed at
// `step`; true when the kill happened there (false: the child ran to its end,
// the step was never reached).
bool KilledAt(const std::string& app, const std::string& step) {
  std::wstring self(MAX_PATH, L'\0');
  // GetModuleFileNameW returns the number of characters copied, which trims the MAX_PATH buffer to
  // this program's own path.
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring command = L"\"" + self + L"\" --gtest_filter=InstallTransactionChild.* --gtest_brief=1";
  // The child's own temporary folders (its cache) go beside the installation, so that they
  // go with the test's folder however the child ends.
  const std::string temp = fs::path(app).parent_path().generic_string() + "/child-temp";
  fs::create_directories(temp);
  // The parent's FRESHEN_TEST_TEMP is saved and put back once the child has started; if it was
  // unset, it comes back as an empty value.
  const std::string ownTemp = std::getenv("FRESHEN_TEST_TEMP") ? std::getenv("FRESHEN_TEST_TEMP") : "";
  testing::SetVariable("FRESHEN_TEST_TEMP", temp);
  testing::SetVariable(kChildApp, app);
  testing::SetVariable("FRESHEN_TEST_KILL_AT", step);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into the command line, hence the mutable buffer. The child inherits
  // the environment as it stands at this call, so the variables can be unset right after.
  const bool started =
      ::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  testing::UnsetVariable(kChildApp);
  testing::UnsetVariable("FRESHEN_TEST_KILL_AT");
  testing::SetVariable("FRESHEN_TEST_TEMP", ownTemp);
  if (!started) {
    ADD_FAILURE() << "cannot start the child: error " << ::GetLastError();
    return false;
  }
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  if (status == 137) return true;  // what the kill switch exits with on Windows
  // Any other code must be 0: the child never reached the step, and its transaction succeeded.
  EXPECT_EQ(status, 0u) << step;
  return false;
}
#else
// Runs the update from the old release to the new one in a child killed at
// `step`; true when the kill happened there (false: the child ran to its end,
// the step was never reached).
bool KilledAt(const std::string& app, const std::string& step) {
  // Only the forked child sets the kill step, in its own environment. It leaves with _exit so that
  // the parent's atexit handlers and gtest state are not run a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("FRESHEN_TEST_KILL_AT", step.c_str(), 1);
    ::_exit(RunPlanInChild(app) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A normal exit means the step was never reached, so the transaction must have succeeded.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << step;
    return false;
  }
  // Only death by SIGKILL counts as a kill at the step; any other signal returns false without
  // recording a failure.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
#endif

TEST(InstallTransaction, AKillAtAnyStepLeavesExactlyOneReleaseOnceFinished) {
  // Each named step comes with the tree state FinishInterruptedInstall must report once the child
  // is killed there.
  std::vector<std::pair<std::string, TreeState>> steps = {
      {"held-synced", TreeState::kUntouched},
      {"journal-written", TreeState::kNewRelease},
      {"renames-done", TreeState::kNewRelease},
      {"journal-removed", TreeState::kUntouched},
  };
  // Sixty-four numbered steps, one after each rename, run until the first one the child never
  // reaches.
  for (int n = 1; n <= 64; ++n) steps.emplace_back("after-rename-" + std::to_string(n), TreeState::kNewRelease);
  for (const auto& [step, finished] : steps) {
    Fixture fixture;
    const InstallPlan plan = fixture.Plan();
    if (!KilledAt(fixture.app, step)) {
      // Only an after-rename step past the first may go unreached; the child then ran to its end,
      // so the new release must be in place.
      ASSERT_TRUE(step.rfind("after-rename-", 0) == 0 && step != "after-rename-1") << step << " was never reached";
      EXPECT_EQ(fixture.Installed(), fixture.newTree) << step;
      break;  // past the last rename
    }
    const InstallOutcome outcome = FinishInterruptedInstall(fixture.app);
    ASSERT_TRUE(outcome.status) << step << ": " << outcome.status.cause();
    EXPECT_EQ(outcome.tree, finished) << step << ": " << outcome.detail;
    // Before the commit point the old release, after it the new one; the
    // installed list and manifest always with their files.
    const bool committed = step != "held-synced";
    EXPECT_EQ(fixture.Installed(), committed ? fixture.newTree : fixture.oldTree) << step;
    EXPECT_FALSE(HasInterruptedInstall(fixture.app)) << step;
    // A second finish finds nothing left to do.
    EXPECT_EQ(FinishInterruptedInstall(fixture.app).tree, TreeState::kUntouched) << step;

    // The next install after an interrupted one that never committed works.
    if (!committed) {
      const InstallOutcome again = RunInstallTransaction(fixture.app, plan);
      ASSERT_TRUE(again.status) << step << ": " << again.status.cause();
      EXPECT_EQ(fixture.Installed(), fixture.newTree) << step;
    }
  }
}

TEST(InstallTransaction, AJournalLeftBehindMustBeFinishedFirst) {
  Fixture fixture;
  const InstallPlan plan = fixture.Plan();
  // A kill just after the first rename leaves a journal behind. A new install must refuse until
  // the journal is finished, and finishing completes the new release.
  ASSERT_TRUE(KilledAt(fixture.app, "after-rename-1"));
  EXPECT_TRUE(HasInterruptedInstall(fixture.app));
  const InstallOutcome refused = RunInstallTransaction(fixture.app, plan);
  EXPECT_FALSE(refused.status);
  EXPECT_NE(refused.status.cause().find("interrupted install"), std::string::npos) << refused.status.cause();
  ASSERT_TRUE(FinishInterruptedInstall(fixture.app).status);
  EXPECT_EQ(fixture.Installed(), fixture.newTree);
}

// Keeps each traced call as "call name" in the order made, so a test can compare positions.
struct RecordingTrace : FsTrace {
  std::vector<std::string> calls;
  void Record(std::string_view call, std::string_view name) override {
    calls.push_back(std::string(call) + " " + std::string(name));
  }
  // Index of the first call starting with `prefix` for which `also` holds; -1 if none.
  int Find(const std::string& prefix, const std::function<bool(const std::string&)>& also = {}) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(prefix, 0) == 0 && (!also || also(calls[i]))) return static_cast<int>(i);
    }
    return -1;
  }
  int Syncs() const {
    int count = 0;
    // Counts both per-file fsync and whole-file-system syncfs calls.
    for (const std::string& call : calls) count += call.rfind("fsync", 0) == 0 || call.rfind("syncfs", 0) == 0;
    return count;
  }
};

TEST(InstallTransaction, HeldFilesJournalAndFoldersAreSyncedBeforeTheFirstRenameInTheInstallation) {
  Fixture fixture;
  RecordingTrace trace;
  ASSERT_TRUE(RunInstallTransaction(fixture.app, fixture.Plan(), &trace).status);
  const auto touchesInstallation = [](const std::string& call) {
    // "renameat A -> B", "mkdirat X", "unlinkat X": anything outside the hold.
    const std::string names = call.substr(call.find(' ') + 1);
    const std::string hold = ".freshen-hold/";
    const size_t arrow = names.find(" -> ");
    // A single name touches the installation unless it lies in the hold; for a rename, either side
    // outside the hold is enough.
    if (arrow == std::string::npos) return names.rfind(hold, 0) != 0;
    return names.rfind(hold, 0) != 0 || names.substr(arrow + 4).rfind(hold, 0) != 0;
  };
  const int syncAll = trace.Find("syncfs");
  const int commit = trace.Find("renameat .freshen-hold/journal.new -> .freshen-hold/journal");
  const int holdSynced = trace.Find("fsync .freshen-hold", [&](const std::string&) { return true; });
  int firstChange = -1;
  // The earliest of these calls that touches the installation counts as its first change.
  for (const std::string prefix : {"renameat", "mkdirat", "unlinkat", "fchmodat", "symlinkat"}) {
    const int at = trace.Find(prefix, touchesInstallation);
    if (at >= 0 && (firstChange < 0 || at < firstChange)) firstChange = at;
  }
  std::string shown;
  for (const std::string& call : trace.calls) shown += call + "\n";
  ASSERT_GE(syncAll, 0) << shown;
  ASSERT_GE(commit, 0) << shown;
  ASSERT_GE(firstChange, 0) << shown;
  // The required order is: create the journal's temporary file, link the undo copies, one syncfs,
  // rename the journal into place as the commit, fsync the hold, and only then change anything
  // outside the hold. A call that never happens gives -1, which passes the first two checks.
  EXPECT_LT(trace.Find("openat-create .freshen-hold/journal.new"), syncAll) << shown;
  EXPECT_LT(trace.Find("linkat"), syncAll) << "undo copies are durable before the commit\n" << shown;
  EXPECT_LT(syncAll, commit) << shown;
  EXPECT_LT(commit, holdSynced) << shown;
  EXPECT_LT(holdSynced, firstChange) << shown;
  // After the changes, one more sync before the journal goes.
  const int journalGone = trace.Find("unlinkat .freshen-hold/journal");
  int lastSync = -1;
  for (size_t i = 0; i < trace.calls.size(); ++i) {
    if (trace.calls[i].rfind("syncfs", 0) == 0 && static_cast<int>(i) < journalGone) lastSync = static_cast<int>(i);
  }
  EXPECT_GT(lastSync, firstChange) << shown;

  // The syncs are batched: as many for sixty files as for a few.
  Fixture many;
  Release bigger = NewRelease();
  // Sixty extra new files, each becoming one more held file and one more PlaceFile op.
  for (int i = 0; i < 60; ++i) bigger["many/f" + std::to_string(i)] = {"x" + std::to_string(i)};
  RecordingTrace manyTrace;
  ASSERT_TRUE(RunInstallTransaction(many.app, PlanFor(many.app, OldRelease(), bigger), &manyTrace).status);
  EXPECT_EQ(manyTrace.Syncs(), trace.Syncs());
}

#ifndef _WIN32  // chattr and a tmpfs of its own: Linux file systems
// Makes a file or folder immutable for the life of the guard.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) {
    // chattr +i fails where the file system does not support it, and ok_ records that so the test
    // can skip.
    ok_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() { Clear(); }
  void Clear() {
    // After a successful chattr -i, ok_ becomes false, so the destructor does not repeat it; if
    // the call fails, ok_ stays true and the destructor tries again.
    if (ok_) ok_ = std::system(("chattr -i '" + path_ + "'").c_str()) != 0;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(InstallTransaction, AFailureWhileRenamingRollsBackToTheOldRelease) {
  struct Row {
    std::string label;
    std::string immutable;  // relative to the installation
  };
  // The folder: undo copies can be linked, the rename into it fails. The file:
  // no undo copy can be linked, moving it aside fails.
  const std::vector<Row> rows = {{"immutable folder", "new/deep"}, {"immutable file", "program"}};
  for (const Row& row : rows) {
    Fixture fixture;
    // new/deep is made beforehand so the folder row has something to lock; it is part of `before`
    // too.
    fs::create_directories(fixture.app + "/new/deep");
    const auto before = fixture.Installed();
    Immutable locked(fixture.app + "/" + row.immutable);
    if (!locked.ok()) GTEST_SKIP() << "chattr +i does not work on this file system (" << fixture.app << ")";
    const InstallOutcome outcome = RunInstallTransaction(fixture.app, fixture.Plan());
    EXPECT_FALSE(outcome.status) << row.label;
    // The state is kOldRelease and not kUntouched, yet the tree must still equal what it was
    // before.
    EXPECT_EQ(outcome.tree, TreeState::kOldRelease) << row.label;
    EXPECT_NE(outcome.status.cause().find("as it was"), std::string::npos)
        << row.label << ": " << outcome.status.cause();
    EXPECT_EQ(fixture.Installed(), before) << row.label;
    EXPECT_FALSE(HasInterruptedInstall(fixture.app)) << row.label;
    locked.Clear();
    // What was held is still there: the next try succeeds without fetching again.
    const InstallOutcome retried = RunInstallTransaction(fixture.app, fixture.Plan());
    ASSERT_TRUE(retried.status) << row.label << ": " << retried.status.cause();
  }
}

TEST(InstallTransaction, AnInterruptedInstallThatCannotBeFinishedIsRolledBack) {
  Fixture fixture;
  fs::create_directories(fixture.app + "/new/deep");
  const auto before = fixture.Installed();
  // The child is killed once the journal is written. Locking new/deep afterwards keeps the finish
  // from completing, so it must roll back and still report success.
  ASSERT_TRUE(KilledAt(fixture.app, "journal-written"));
  Immutable locked(fixture.app + "/new/deep");
  if (!locked.ok()) GTEST_SKIP() << "chattr +i does not work on this file system (" << fixture.app << ")";
  const InstallOutcome outcome = FinishInterruptedInstall(fixture.app);
  ASSERT_TRUE(outcome.status) << outcome.status.cause();
  EXPECT_EQ(outcome.tree, TreeState::kOldRelease) << outcome.detail;
  EXPECT_NE(outcome.detail.find("as it was"), std::string::npos) << outcome.detail;
  EXPECT_EQ(fixture.Installed(), before);
  EXPECT_FALSE(HasInterruptedInstall(fixture.app));
}

using testing::SmallMount;

TEST(InstallTransaction, NotEnoughSpaceFailsBeforeAnythingIsWritten) {
  TempTree tree;
  SmallMount small(tree.Path("small"));
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs: " << small.why();
  const std::string app = tree.Path("small/app");
  Lay(app, OldRelease());
  // The plan and its held files are made before filling, so only the transaction itself meets the
  // full file system.
  const InstallPlan plan = PlanFor(app, OldRelease(), NewRelease());
  const auto before = Describe(app);
  const auto holdBefore = tree.Snapshot("small/app/.freshen-hold");
  // Fill the file system until less room is left than the install needs.
  struct statvfs info {};
  ASSERT_EQ(::statvfs(app.c_str(), &info), 0);
  // The space an unprivileged writer can use: available blocks times the fragment size.
  const uint64_t free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  TempTree::WriteFile(tree.Path("small/filler"), std::string(free - 8 * 1024, 'f'));

  const InstallOutcome outcome = RunInstallTransaction(app, plan);
  EXPECT_FALSE(outcome.status);
  EXPECT_EQ(outcome.tree, TreeState::kUntouched);
  EXPECT_NE(outcome.status.cause().find("not enough space"), std::string::npos) << outcome.status.cause();
  EXPECT_NE(outcome.status.cause().find(" free"), std::string::npos) << outcome.status.cause();
  EXPECT_EQ(Describe(app), before);
  EXPECT_EQ(tree.Snapshot("small/app/.freshen-hold"), holdBefore) << "nothing was written in the hold either";
}

#endif

TEST(InstallTransaction, TheLockKeepsASecondWriterOut) {
  Fixture fixture;
  auto lock = InstallLock::Acquire(fixture.app);
  ASSERT_TRUE(lock) << lock.cause();
  // While the first lock is held, a second Acquire that waits 50 ms fails.
  EXPECT_FALSE(InstallLock::Acquire(fixture.app, std::chrono::milliseconds(50)));
  ASSERT_TRUE(RunInstallTransaction(fixture.app, fixture.Plan()).status);
  EXPECT_TRUE(fixture.tree.Exists("app/freshen-lock")) << "the lock file is never removed";
}

TEST(RemovalsFor, OnlyNamesTheInstalledListHadAndTheNewOneLacks) {
  struct Row {
    std::string label;
    KeyValueMap installed;
    KeyValueMap next;
    std::vector<std::string> removed;
  };
  // A name with either separator is the same name, and removals are reported with forward slashes.
  // Names leading outside, absolute names and the client's own names are never removed.
  const std::vector<Row> rows = {
      {"dropped", {{"a", "1"}, {"b", "1"}}, {{"a", "2"}}, {"b"}},
      {"nothing dropped", {{"a", "1"}}, {{"a", "1"}, {"c", "1"}}, {}},
      {"either separator", {{"dir\\x", "1"}, {"dir/y", "1"}}, {{"dir/x", "1"}, {"dir\\y", "1"}}, {}},
      {"separators normalised", {{"dir\\gone", "1"}}, {}, {"dir/gone"}},
      {"never outside or reserved",
       {{"../escape", "1"}, {"/abs", "1"}, {"freshen-files.txt", "1"}, {".freshen-hold/x", "1"}},
       {},
       {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> names;
    for (const InstallOp& op : RemovalsFor(row.installed, row.next)) {
      EXPECT_EQ(op.kind, InstallOpKind::kRemove) << row.label;
      names.push_back(op.name);
    }
    EXPECT_EQ(names, row.removed) << row.label;
  }
}

TEST(FinishInterruptedInstall, NothingToDoWithoutAJournal) {
  TempTree tree;
  // Both an installation that does not exist and one that has no hold report success with
  // kUntouched.
  const InstallOutcome none = FinishInterruptedInstall(tree.Path("not-yet"));
  EXPECT_TRUE(none.status) << none.status.cause();
  EXPECT_EQ(none.tree, TreeState::kUntouched);
  tree.File("app/program", "p");
  const InstallOutcome plain = FinishInterruptedInstall(tree.Path("app"));
  EXPECT_TRUE(plain.status);
  EXPECT_EQ(plain.tree, TreeState::kUntouched);
}

TEST(FinishInterruptedInstall, ADamagedJournalIsNotGuessedAt) {
  Fixture fixture;
  ASSERT_TRUE(KilledAt(fixture.app, "journal-written"));
  const std::string journal = fixture.app + "/.freshen-hold/journal";
  std::string text = TempTree::ReadFile(journal);
  // Flipping the lowest bit of the middle byte damages the journal by a single bit.
  text[text.size() / 2] ^= 1;
  TempTree::WriteFile(journal, text);
  const auto before = fixture.Installed();
  const InstallOutcome outcome = FinishInterruptedInstall(fixture.app);
  EXPECT_FALSE(outcome.status);
  // The damaged journal is neither acted on nor removed, so the install stays marked as
  // interrupted.
  EXPECT_EQ(outcome.tree, TreeState::kUnfinished);
  EXPECT_NE(outcome.status.cause().find("damaged"), std::string::npos) << outcome.status.cause();
  EXPECT_EQ(fixture.Installed(), before);
  EXPECT_TRUE(HasInterruptedInstall(fixture.app));
}

}  // namespace
}  // namespace freshen
