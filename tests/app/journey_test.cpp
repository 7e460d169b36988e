// A real program's journey through freshen: releases holding an executable, a
// script, a library link and a data file, made by the real publisher, served
// on loopback, installed and updated by the real headless client; the
// installed program is then run. Runs are killed at each step of the install's
// journal and while a patch is applied, run twice at once, and made to fail
// half way through installing.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <future>
#include <thread>

#include "services/release_format.h"
#include "services/sha256.h"
#include "services/zstd_delta.h"
#include "tests/support/noise.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TempTree;
using testing::TestServer;

// One entry of a release or an installation: a file (with or without the
// execute bits) or a symbolic link.
struct Entry {
  std::string content;  // a link's target
  bool executable = false;
  bool link = false;
  // Trees compare with this, so an entry matches only when content, execute bit and link flag all
  // agree.
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

// How gtest prints an entry in a failed comparison; the content is cut to 40 characters so the
// noise library stays readable.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << (entry.link ? "link -> " : entry.executable ? "exec " : "file ") << entry.content.substr(0, 40);
}

// Running program with "a b" and "c" sources lib/greet.sh next to it and calls greet v1 "a b" "c",
// which echoes v1 a b c followed by share/data.txt, giving "v1 a b c data one". The link's target
// is relative, so it resolves inside whichever folder holds it.
const Tree kRelease1 = {
    {"program", {"#!/bin/sh\nd=$(dirname \"$0\")\n. \"$d/lib/greet.sh\"\ngreet v1 \"$@\"\n", true}},
    {"lib/greet.sh", {"greet() { echo \"$@\" \"$(cat \"$d/share/data.txt\")\"; }\n", true}},
    // Bytes that do not compress: the package stays dearer than the few changed files.
    {"lib/libfoo.so.5.2", {testing::Noise(30000)}},
    {"lib/libfoo.so.5", {"libfoo.so.5.2", false, true}},
    {"share/data.txt", {"data one"}},
    {"share/old.txt", {"dropped in release 2"}},
};

// Only program and share/data.txt change and share/old.txt goes; greet.sh and both libfoo entries
// stay the same, so a file-by-file update has just two files to fetch.
Tree Release2() {
  Tree tree = kRelease1;
  tree["program"].content = "#!/bin/sh\nd=$(dirname \"$0\")\n. \"$d/lib/greet.sh\"\ngreet v2 \"$@\"\n";
  tree["share/data.txt"].content = "data two";
  tree.erase("share/old.txt");
  return tree;
}

// Each journey owns a fresh temporary tree and a loopback server serving its release folder, so no
// two cases share state.
struct Journey {
  TempTree tree;
  TestServer server;

  Journey() {
    server.ServeFolder(tree.Path("release"));
    // The client reads this file through FRESHEN_SETTINGS and installs into the tree's
    // installation folder, the one Installed() reads.
    tree.File("freshen.toml", "server_url = \"" + server.Url() + "\"\nbase_directory = \"installation\"\n");
    // The pause folder is where a run told to pause and the test exchange their marker files.
    tree.Folder("pause");
  }

  void Publish(const Tree& release) {
    // The source folder is rebuilt from scratch so entries dropped from a release, such as
    // share/old.txt, are not published again.
    fs::remove_all(tree.Path("source"));
    tree.Folder("source");
    for (const auto& [name, entry] : release) {
      if (entry.link) {
        // A link's parent folder is made here, and the link is created with its target exactly as
        // written.
        fs::create_directories(fs::path(tree.Path("source/" + name)).parent_path());
        fs::create_symlink(entry.content, tree.Path("source/" + name));
        continue;
      }
      tree.File("source/" + name, entry.content);
      // Modes are set explicitly so the published execute bit follows the entry and not the umask.
      fs::permissions(tree.Path("source/" + name), entry.executable ? fs::perms(0755) : fs::perms(0644));
    }
    const ProgramResult published =
        RunProgram(FRESHEN_PUBLISH_PROGRAM, {"--from", tree.Path("source"), "--to", tree.Path("release")});
    // Being a gtest fatal failure inside a helper, this returns from Publish only; the calling
    // test goes on.
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  std::map<std::string, std::string> Environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> environment = {{"FRESHEN_SETTINGS", tree.Path("freshen.toml")},
                                                      {"XDG_CACHE_HOME", tree.Path("cache")},
                                                      {"FRESHEN_TEST_PAUSE_DIR", tree.Path("pause")}};
    // map::insert keeps existing keys, so extra can add variables such as a kill or pause step but
    // cannot replace the three above.
    environment.insert(extra.begin(), extra.end());
    return environment;
  }

  ProgramResult Update(const std::map<std::string, std::string>& extra = {}) {
    // Clearing the request log makes every server.Count after this call count only what this run
    // fetched.
    server.ClearRequests();
    return RunProgram(FRESHEN_PROGRAM, {"--headless"}, Environment(extra));
  }

  // The installation as entries, without the client's own bookkeeping.
  Tree Installed() const {
    Tree installed;
    const fs::path root = tree.Path("installation");
    // With the error code, a missing installation yields an empty tree instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();  // relative() would follow links
      // Names are relative to the installation, so only top-level bookkeeping is skipped, and its
      // folders are not entered.
      if (name.starts_with("freshen-") || name.starts_with(".freshen-hold")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      // symlink_status looks at the link itself: a link is recorded by its target text and never
      // followed, and anything neither link nor regular file, such as a folder, adds no entry.
      const fs::file_status status = fs::symlink_status(it->path());
      if (fs::is_symlink(status)) {
        installed[name] = {fs::read_symlink(it->path()).string(), false, true};
      } else if (fs::is_regular_file(status)) {
        // Only the owner's execute bit decides the executable flag.
        const bool executable = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        installed[name] = {TempTree::ReadFile(it->path().string()), executable};
      }
    }
    return installed;
  }

  // Offers a patch from `oldContent` for `name` of the published release, as a
  // publisher that makes patches would: the blob under freshen-delta/, the
  // index line's token, the manifest's index hash and size.
  void OfferPatch(const std::string& name, const std::string& oldContent) {
    // A patch is named by the hashes of the old bytes and of the published new bytes of the file.
    const std::string from = Sha256Hex(oldContent);
    const std::string to = Sha256Hex(tree.Read("release/files/" + name));
    const std::string blob = tree.Path("release/files/" + PatchBlobName(from, to));
    tree.File("patch-source", oldContent);
    fs::create_directories(fs::path(blob).parent_path());
    // The old bytes go to patch-source first because CreatePatch works on paths; the blob is
    // written under release/files.
    ASSERT_TRUE(CreatePatch(tree.Path("patch-source"), tree.Path("release/files/" + name), blob));
    std::string index = tree.Read("release/files/index.txt");
    const size_t line = index.find(name + ":file ");
    ASSERT_NE(line, std::string::npos);
    // The patch goes at the end of the file's own index line, before its newline, as " patch=<old
    // hash>,<blob size>".
    index.insert(index.find('\n', line), " patch=" + from + "," + std::to_string(fs::file_size(blob)));
    tree.File("release/files/index.txt", index);
    std::string manifest = tree.Read("release/manifest.txt");
    // Replaces the value in the "key:value" line for key, up to that line's end.
    const auto set = [&manifest](const std::string& key, const std::string& value) {
      const size_t start = manifest.find(key + ":");
      manifest.replace(start, manifest.find('\n', start) - start, key + ":" + value);
    };
    set(kIndexHashKey, Sha256Hex(index));
    set(kIndexSizeKey, std::to_string(index.size()));
    tree.File("release/manifest.txt", manifest);
  }

  // The bookkeeping agrees with a release: the installed list names exactly its entries.
  std::string InstalledList() const { return tree.Read("installation/freshen-files.txt"); }
  // Both lists are read whole, so the tests compare them as exact strings.
  std::string ServedList() const { return tree.Read("release/files/files.txt"); }

  ProgramResult RunInstalledProgram(const std::vector<std::string>& arguments) const {
    return RunProgram(tree.Path("installation/program"), arguments);
  }
};

TEST(Journey, AProgramIsInstalledUpdatedFileByFileAndStillRuns) {
  Journey journey;
  journey.Publish(kRelease1);
  const ProgramResult installed = journey.Update();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(journey.Installed(), kRelease1) << "the package keeps modes and links";
  ProgramResult ran = journey.RunInstalledProgram({"a b", "c"});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, "v1 a b c data one\n");

  journey.Publish(Release2());
  const ProgramResult updated = journey.Update();
  ASSERT_EQ(updated.exitCode, 0) << updated.err;
  // No package fetch and exactly one fetch of program show the update went file by file.
  EXPECT_EQ(journey.server.Count("/files/package-1.zip"), 0) << "file by file";
  EXPECT_EQ(journey.server.Count("/files/program"), 1);
  EXPECT_EQ(journey.server.Count("/files/lib/libfoo.so.5.2"), 0) << "unchanged files are not fetched";
  EXPECT_EQ(journey.Installed(), Release2()) << "execute bits kept, the link kept, the dropped file gone";
  EXPECT_EQ(journey.InstalledList(), journey.ServedList());
  ran = journey.RunInstalledProgram({"x"});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, "v2 x data two\n");
  EXPECT_TRUE(journey.tree.Snapshot("installation/.freshen-hold").empty()) << "nothing left for the next run";
}

TEST(Journey, AModeChangeAloneFetchesNothingAndAnOldInstallationHeals) {
  Journey journey;
  journey.Publish(kRelease1);
  ASSERT_EQ(journey.Update().exitCode, 0);
  // An installation where an earlier client lost the bit; the new release only makes data.txt executable.
  fs::permissions(journey.tree.Path("installation/program"), fs::perms(0644));
  Tree release = kRelease1;
  // Only data.txt gains the execute bit; its content is unchanged.
  release["share/data.txt"].executable = true;
  journey.Publish(release);
  const ProgramResult result = journey.Update();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(journey.Installed(), release);
  // No file is fetched: program gets its bit back and data.txt gains one by setting modes alone.
  for (const auto& [name, entry] : release) {
    EXPECT_EQ(journey.server.Count("/files/" + name), 0) << name << ": a mode is set, not fetched";
  }
}

// Kill -9 at each step of the install's journal, then start again with the
// server gone: the interrupted install is finished first, without the network.
TEST(Journey, AKilledInstallIsFinishedByTheNextStartEvenOffline) {
  // Each step is a named point of the install passed to the client through FRESHEN_TEST_KILL_AT; a
  // run killed there is expected to report -1.
  const std::vector<std::string> steps = {"before-install", "held-synced",  "journal-written", "after-rename-1",
                                          "after-rename-3", "renames-done", "journal-removed"};
  for (const std::string& step : steps) {
    Journey journey;
    journey.Publish(kRelease1);
    ASSERT_EQ(journey.Update().exitCode, 0) << step;
    journey.Publish(Release2());
    const ProgramResult killed = journey.Update({{"FRESHEN_TEST_KILL_AT", step}});
    EXPECT_EQ(killed.exitCode, -1) << step << ": the run must die there\n" << killed.err;

    const Tree afterKill = journey.Installed();
    // Right after the kill the tree may be mixed only if the journal is there to finish it.
    const bool oneRelease = afterKill == kRelease1 || afterKill == Release2();
    const bool journalWaits = fs::exists(journey.tree.Path("installation/.freshen-hold/journal"));
    EXPECT_TRUE(oneRelease || journalWaits) << step << ": a mixed tree needs a journal to finish it";

    // The manifest answers 503, so the restarted run can only finish from the journal and then
    // fails to reach the server.
    journey.server.Handle("/manifest.txt", TestServer::Status(503));  // offline
    const ProgramResult restarted = journey.Update();
    EXPECT_NE(restarted.exitCode, 0) << step << ": the server is unreachable";
    const Tree finished = journey.Installed();
    EXPECT_TRUE(finished == kRelease1 || finished == Release2()) << step;
    // The served list is release 2's, so the installed list matches it exactly when release 2 is
    // installed and differs otherwise.
    if (finished == Release2()) {
      EXPECT_EQ(journey.InstalledList(), journey.ServedList()) << step << ": list and files agree";
    } else {
      EXPECT_NE(journey.InstalledList(), journey.ServedList()) << step << ": list and files agree";
    }
    EXPECT_FALSE(fs::exists(journey.tree.Path("installation/.freshen-hold/journal"))) << step;
    // At the first two steps either release may result; from journal-written on, the install must
    // end as release 2.
    if (step != "before-install" && step != "held-synced") {
      EXPECT_EQ(finished, Release2()) << step << ": past the commit point the install goes forward";
    }
    // When a journal waited, the run must say it finished a stopped install, and must not print
    // the rollback message saying the tree is as it was.
    if (journalWaits) {
      EXPECT_NE(restarted.err.find("first, an install a stopped run had left"), std::string::npos)
          << step << ": " << restarted.err;
      EXPECT_EQ(restarted.err.find("as it was"), std::string::npos)
          << step << ": the tree changed, so it is not as it was: " << restarted.err;
    }
  }
}

// The executable comes as a patch; the run is killed once the patch has
// arrived and once it is decoded. The next run finishes from what the hold
// kept, and the program keeps its execute bit and its library link.
TEST(Journey, APatchedUpdateSurvivesAKillWhileThePatchIsApplied) {
  // The empty step is the run without a kill, which counts the single patch fetch.
  for (const std::string step : {"", "blob-fetched", "blob-decoded"}) {
    Journey journey;
    journey.Publish(kRelease1);
    ASSERT_EQ(journey.Update().exitCode, 0) << step;
    journey.Publish(Release2());
    // The patch turns release 1's program, the bytes the installation holds, into release 2's.
    journey.OfferPatch("program", kRelease1.at("program").content);
    const std::string patchPath = "/files/" + PatchBlobName(Sha256Hex(kRelease1.at("program").content),
                                                            Sha256Hex(Release2().at("program").content));
    if (!step.empty()) {
      const ProgramResult killed = journey.Update({{"FRESHEN_TEST_KILL_AT", step}});
      EXPECT_EQ(killed.exitCode, -1) << step << ": the run must die there\n" << killed.err;
      EXPECT_EQ(journey.Installed(), kRelease1) << step;
    }
    const ProgramResult updated = journey.Update();
    ASSERT_EQ(updated.exitCode, 0) << step << "\n" << updated.err;
    // After a kill the next run uses the blob the hold kept and fetches nothing, while the run
    // without a kill fetches the blob once; neither fetches program or the package.
    EXPECT_EQ(journey.server.Count(patchPath), step.empty() ? 1 : 0)
        << step << ": a patch that arrived is not fetched again";
    EXPECT_EQ(journey.server.Count("/files/program"), 0) << step;
    EXPECT_EQ(journey.server.Count("/files/package-1.zip"), 0) << step;
    EXPECT_EQ(journey.Installed(), Release2()) << step << ": execute bits kept, the link kept";
    EXPECT_EQ(journey.InstalledList(), journey.ServedList()) << step;
    const ProgramResult ran = journey.RunInstalledProgram({"x"});
    EXPECT_EQ(ran.out, "v2 x data two\n") << step << ran.err;
  }
}

TEST(Journey, ASecondRunWaitsForTheLockThenGivesUpAndChangesNothing) {
  Journey journey;
  journey.Publish(kRelease1);
  ASSERT_EQ(journey.Update().exitCode, 0);
  journey.Publish(Release2());

  // The first run is told to pause at the locked step and runs on another thread until it is let
  // go.
  auto first = std::async(std::launch::async, [&journey] {
    return RunProgram(FRESHEN_PROGRAM, {"--headless"}, journey.Environment({{"FRESHEN_TEST_PAUSE_AT", "locked"}}));
  });
  // Polls every 10 milliseconds, about 10 seconds at most, for the first run's pause/paused
  // marker.
  for (int i = 0; i < 1000 && !journey.tree.Exists("pause/paused"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(journey.tree.Exists("pause/paused")) << "the first run holds the lock";
  // The second run has no pause step, so it meets the held lock, fails and names another freshen
  // run.
  const ProgramResult second = RunProgram(FRESHEN_PROGRAM, {"--headless"}, journey.Environment());
  EXPECT_NE(second.exitCode, 0);
  EXPECT_NE(second.err.find("another freshen run"), std::string::npos) << second.err;
  EXPECT_EQ(journey.Installed(), kRelease1) << "the second run changed nothing";

  // Writing pause/go lets the first run continue; get() waits for it to end.
  journey.tree.File("pause/go", "");
  const ProgramResult firstResult = first.get();
  EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
  EXPECT_EQ(journey.Installed(), Release2());
}

// chattr +i makes one installed file impossible to replace: the install is
// rolled back to the old release, and the message says so.
TEST(Journey, AFailureWhileInstallingRollsBackToTheOldRelease) {
  Journey journey;
  journey.Publish(kRelease1);
  ASSERT_EQ(journey.Update().exitCode, 0);
  journey.Publish(Release2());
  const std::string locked = journey.tree.Path("installation/share/data.txt");
  // chattr +i makes the installed data.txt unchangeable, so replacing it fails part way through
  // the install.
  const ProgramResult chattr = RunProgram("/usr/bin/chattr", {"+i", locked});
  if (chattr.exitCode != 0) GTEST_SKIP() << "chattr +i is not possible here: " << chattr.err;
  const ProgramResult result = journey.Update();
  // The flag is cleared straight after the failed run so the retry and the tree's cleanup can
  // change the file.
  RunProgram("/usr/bin/chattr", {"-i", locked});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.err.find("as it was"), std::string::npos) << result.err;
  EXPECT_EQ(journey.Installed(), kRelease1);
  EXPECT_NE(journey.InstalledList(), journey.ServedList()) << "the old list stays, so the next run retries";
  const ProgramResult retried = journey.Update();
  EXPECT_EQ(retried.exitCode, 0) << retried.err;
  EXPECT_EQ(journey.Installed(), Release2());
}

// Links planted where the client writes make the run fail cleanly; nothing
// outside the installation is touched.
TEST(Journey, PlantedLinksNeverLeadTheClientOutside) {
  // Each row plants a link, after the second publish, on a path the update writes through.
  struct Row {
    const char* name;
    std::function<void(Journey&)> plant;
  };
  const std::vector<Row> rows = {
      {"the hold folder",
       [](Journey& j) {
         fs::remove_all(j.tree.Path("installation/.freshen-hold"));
         fs::create_directory_symlink(j.tree.Path("outside"), j.tree.Path("installation/.freshen-hold"));
       }},
      {"a folder on the way",
       [](Journey& j) {
         fs::remove_all(j.tree.Path("installation/share"));
         fs::create_directory_symlink(j.tree.Path("outside"), j.tree.Path("installation/share"));
       }},
      {"a file the update replaces",
       [](Journey& j) {
         fs::remove(j.tree.Path("installation/share/data.txt"));
         fs::create_symlink(j.tree.Path("outside/victim.txt"), j.tree.Path("installation/share/data.txt"));
       }},
  };
  for (const Row& row : rows) {
    Journey journey;
    journey.Publish(kRelease1);
    ASSERT_EQ(journey.Update().exitCode, 0) << row.name;
    // outside holds a victim.txt and a data.txt whose contents must survive; File returns the
    // tree, so the calls chain.
    journey.tree.File("outside/victim.txt", "precious").File("outside/data.txt", "mine");
    journey.Publish(Release2());
    row.plant(journey);
    // The snapshot taken before the run is compared whole with the one after.
    const auto outsideBefore = journey.tree.Snapshot("outside");
    const ProgramResult result = journey.Update();
    EXPECT_NE(result.exitCode, 0) << row.name << "\n" << result.out << result.err;
    EXPECT_TRUE(journey.tree.Snapshot("outside") == outsideBefore) << row.name << ": nothing outside changed";
  }
}

}  // namespace
}  // namespace freshen
