// Whole update runs end to end: releases made by the real publisher, served by a
// loopback server, installed by the real headless client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/held_lock.h"
#include "tests/support/noise.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"
#include "ui/run_end.h"

namespace freshen {
namespace {

using testing::HeldLock;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TempTree;
using testing::TestServer;
using Files = std::map<std::string, std::string>;

// "program" records its arguments in started.txt in its working folder. core.dat is 20000
// compressible bytes, and the rest are small files in nested folders.
const Files kVersion1 = {{"program", "#!/bin/sh\necho v1 \"$@\" > started.txt\n"},
                         {"lib/core.dat", std::string(20000, 'c')},
                         {"lib/extra.dat", "extra 1"},
                         {"share/doc/readme.txt", "read me"},
                         {"share/icons/a.png", "png a"}};

// One temporary tree holds source, release, installation, cache and the settings file, with a
// loopback server serving release. Each test builds its own, so no state carries between tests.
struct EndToEnd {
  TempTree tree;
  TestServer server;

  EndToEnd() {
    server.ServeFolder(tree.Path("release"));
    Settings();
  }

  // The settings file: the loopback server, the installation, and `more` lines.
  void Settings(const std::string& more = {}, const std::string& serverUrl = {}) {
    tree.File("freshen.toml", "server_url = \"" + (serverUrl.empty() ? server.Url() : serverUrl) +
                                  "\"\nbase_directory = \"installation\"\n" + more);
  }

  // Publishes `files`; those named in `executables` are made executable, and the
  // package (which a fresh install takes) keeps their mode.
  void Publish(const Files& files, const std::vector<std::string>& extra = {},
               const std::vector<std::string>& executables = {"program"}) {
    // The source folder is rebuilt, so files missing from `files` do not linger; the release
    // folder is left for the publisher to update.
    std::filesystem::remove_all(tree.Path("source"));
    for (const auto& [name, content] : files) tree.File("source/" + name, content);
    for (const std::string& name : executables) {
      std::filesystem::permissions(tree.Path("source/" + name), std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    std::vector<std::string> arguments = {"--from", tree.Path("source"), "--to", tree.Path("release")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ProgramResult published = RunProgram(FRESHEN_PUBLISH_PROGRAM, arguments);
    // ASSERT in a void helper only returns from Publish, and the test carries on with a failure
    // recorded.
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  ProgramResult Update(const std::vector<std::string>& extra = {},
                       const std::map<std::string, std::string>& environment = {}) {
    return Freshen({"--headless"}, extra, environment);
  }

  ProgramResult Check(const std::vector<std::string>& extra = {}) { return Freshen({"--check"}, extra, {}); }

  ProgramResult Freshen(std::vector<std::string> arguments, const std::vector<std::string>& extra,
                        std::map<std::string, std::string> environment) {
    // Clearing the request log makes Count and Requests speak of this run alone. emplace leaves a
    // value the caller already set for the same key.
    server.ClearRequests();
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    environment.emplace("FRESHEN_SETTINGS", tree.Path("freshen.toml"));
    environment.emplace("XDG_CACHE_HOME", tree.Path("cache"));
    return RunProgram(FRESHEN_PROGRAM, arguments, environment);
  }

  // Paths relative to the installation, without the client's own entries (names starting
  // "freshen-" and the hold folder), so the result compares equal to the published Files.
  Files Installed() const {
    Files files;
    for (const auto& [name, content] : tree.Snapshot("installation")) {
      const std::string relative = name.substr(std::string("installation/").size());
      if (relative.starts_with("freshen-") || relative.starts_with(".freshen-hold/")) continue;
      files[relative] = content;
    }
    return files;
  }

  // Everything in the installation, the client's own list and manifest included.
  Files Everything() const { return tree.Snapshot("installation"); }
};

TEST(HeadlessRun, FreshInstallTakesThePackageAndEqualsTheRelease) {
  EndToEnd run;
  run.Publish(kVersion1);
  const ProgramResult result = run.Update();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(run.Installed(), kVersion1);
  // A fresh install takes the package once and no single file.
  EXPECT_EQ(run.server.Count("/files/package-1.zip"), 1);
  EXPECT_EQ(run.server.Count("/files/lib/core.dat"), 0);
  EXPECT_NE(result.err.find("is up to date"), std::string::npos) << result.err;
}

TEST(HeadlessRun, ChangedFilesAreFetchedOneByOneAndNothingElse) {
  EndToEnd run;
  run.Publish(kVersion1);
  ASSERT_EQ(run.Update().exitCode, 0);
  Files version2 = kVersion1;
  version2["lib/extra.dat"] = "extra 2";
  version2["share/icons/b.png"] = "png b";
  run.Publish(version2);
  const ProgramResult result = run.Update();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(run.Installed(), version2);
  const std::vector<std::string> requests = run.server.Requests();
  ASSERT_EQ(requests.size(), 5u) << "manifest, list, index and the two files";
  // Queries are checked by prefix only, since their values change between runs.
  EXPECT_TRUE(requests[0].starts_with("/manifest.txt?t="));
  EXPECT_TRUE(requests[1].starts_with("/files/files.txt?v="));
  EXPECT_TRUE(requests[2].starts_with("/files/index.txt?v="));
  EXPECT_TRUE(requests[3].starts_with("/files/lib/extra.dat?v="));
  EXPECT_TRUE(requests[4].starts_with("/files/share/icons/b.png?v="));
}

TEST(HeadlessRun, NothingToDoFetchesOnlyTheManifest) {
  EndToEnd run;
  run.Publish(kVersion1);
  ASSERT_EQ(run.Update().exitCode, 0);
  const ProgramResult result = run.Update();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // With nothing changed, the manifest is the only request.
  ASSERT_EQ(run.server.Requests().size(), 1u);
  EXPECT_TRUE(run.server.Requests()[0].starts_with("/manifest.txt?t="));
}

TEST(HeadlessRun, DeletedInstalledFileBringsThePackageBack) {
  EndToEnd run;
  run.Publish(kVersion1);
  ASSERT_EQ(run.Update().exitCode, 0);
  std::filesystem::remove(run.tree.Path("installation/share/doc/readme.txt"));
  const ProgramResult result = run.Update();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Counts cover this run only, as Freshen clears the log.
  EXPECT_EQ(run.server.Count("/files/package-1.zip"), 1);
  EXPECT_EQ(run.Installed(), kVersion1);
}

TEST(HeadlessRun, ServerFailingHalfWayChangesNothingAndTheNextRunFetchesOnlyWhatIsMissing) {
  EndToEnd run;
  // An unchanged file that does not compress keeps the package dearer than the three files.
  Files version1 = kVersion1;
  // Sixty thousand bytes of noise keep the package larger than the three changed files together,
  // so the files route is taken.
  version1["lib/big.dat"] = testing::Noise(60000);
  run.Publish(version1);
  ASSERT_EQ(run.Update().exitCode, 0);
  Files version2 = version1;
  version2["lib/core.dat"] = std::string(20000, 'C');
  version2["lib/extra.dat"] = "extra 2";
  version2["share/doc/readme.txt"] = "read me again";
  run.Publish(version2);
  Files before = run.Everything();

  // The second of three files dies mid-body.
  run.server.Handle("/files/lib/extra.dat", TestServer::DropAfter(std::string(5000, 'x'), 100));
  // The run dies on extra.dat, the second of the three changed files.
  const ProgramResult failed = run.Update();
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("update failed"), std::string::npos) << failed.err;
  Files after = run.Everything();
  // The hold keeps what arrived; the lock file names the last run's process.
  std::erase_if(after, [](const auto& entry) {
    // Bookkeeping the failed run may leave is removed from both sides before comparing.
    return entry.first.starts_with("installation/.freshen-hold/") || entry.first == "installation/freshen-lock";
  });
  std::erase_if(before, [](const auto& entry) { return entry.first == "installation/freshen-lock"; });
  EXPECT_TRUE(after == before) << "installed files, list and manifest stay as they were";

  // Forget restores plain serving for extra.dat. The healing run fetches only extra.dat; the two
  // files that arrived before the failure are reused from the hold.
  run.server.Forget("/files/lib/extra.dat");
  const ProgramResult healed = run.Update();
  EXPECT_EQ(healed.exitCode, 0) << healed.err;
  EXPECT_EQ(run.Installed(), version2);
  EXPECT_EQ(run.server.Count("/files/lib/extra.dat"), 1);
  EXPECT_EQ(run.server.Count("/files/lib/core.dat"), 0) << "arrived in the failed run";
  EXPECT_EQ(run.server.Count("/files/share/doc/readme.txt"), 0) << "arrived in the failed run";
}

TEST(HeadlessRun, LaunchStartsTheProgramWithItsArgumentsFromTheInstallation) {
  EndToEnd run;
  run.Publish(kVersion1);
  // The words after `--` reach the program separately: "two words" stays one argument but prints
  // with the others on one line.
  const ProgramResult result = run.Update({"--launch", "--", "one", "two words"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The program replaced freshen: it has ended when freshen's process has.
  EXPECT_EQ(run.tree.Read("installation/started.txt"), "v1 one two words\n");
}

// A program that says where it runs and what it got, one argument a line, then
// exits with 7.
const std::string kRecordingProgram = "#!/bin/sh\npwd > out.txt\nprintf '[%s]\\n' \"$@\" >> out.txt\nexit 7\n";

// One launch case. `executables` lists the published files given the owner's execute bit.
struct LaunchRow {
  const char* name;
  Files files;
  std::vector<std::string> executables;
  std::string settings;  // more lines for the settings file
  int status;
  std::string out;     // what the program wrote to out.txt in the installation; empty: it never ran
  std::string errHas;  // on freshen's stderr
};

TEST(HeadlessRun, LaunchReplacesFreshenWithTheProgramOrExitsAsAShellWould) {
  // Shell metacharacters, an empty word and quotes each come back bracketed on a line of their
  // own, so none is reinterpreted and the empty word survives.
  const std::vector<std::string> arguments = {"--launch", "--", "plain", "two words", "$HOME;*", "", "-x=\"q\""};
  const std::string argumentLines = "[plain]\n[two words]\n[$HOME;*]\n[]\n[-x=\"q\"]\n";
  const std::vector<LaunchRow> rows = {
      {"its exit status, arguments and working folder pass through",
       {{"program", kRecordingProgram}},
       {"program"},
       "",
       7,
       "<installation>\n" + argumentLines,
       "is up to date"},
      {"the program setting names another path inside",
       {{"bin/app", kRecordingProgram}, {"program", "#!/bin/sh\nexit 1\n"}},
       {"bin/app", "program"},
       "program = \"bin/app\"\n",
       7,
       "<installation>\n" + argumentLines,
       "is up to date"},
      {"missing: 127", {{"readme.txt", "hi"}}, {}, "", 127, "", "cannot start"},
      {"not executable: 126", {{"program", kRecordingProgram}}, {}, "", 126, "", "Permission denied"},
  };
  // 127 for a missing program and 126 for one that is not executable are the exit statuses a shell
  // gives. The second row's default "program" exits 1, so running the wrong file would show.
  for (const LaunchRow& row : rows) {
    EndToEnd run;
    // Settings first: rewriting them keeps the server URL the constructor used.
    run.Settings(row.settings);
    run.Publish(row.files, {}, row.executables);
    const ProgramResult result = run.Update(arguments);
    EXPECT_EQ(result.exitCode, row.status) << row.name << ": " << result.err;
    EXPECT_NE(result.err.find(row.errHas), std::string::npos) << row.name << ": " << result.err;
    if (row.out.empty()) {
      EXPECT_FALSE(run.tree.Exists("installation/out.txt")) << row.name;
      // When the program never ran, the reason must name a path inside the installation.
      EXPECT_NE(result.err.find(run.tree.Path("installation/")), std::string::npos)
          << row.name << ": the reason names the program: " << result.err;
    } else {
      std::string expected = row.out;
      // pwd prints the absolute installation path, which replaces the "<installation>" marker.
      expected.replace(0, std::string("<installation>").size(), run.tree.Path("installation"));
      EXPECT_EQ(run.tree.Read("installation/out.txt"), expected) << row.name;
    }
  }
}

TEST(HeadlessRun, WordsFreshenDoesNotKnowGoToTheProgramBeforeThoseAfterTheSeparator) {
  EndToEnd run;
  run.Publish({{"program", kRecordingProgram}});
  // Words freshen does not own (-u=ann;, a path with a space, -x) reach the program first, in
  // order, then the words after `--`; --verify and --launch are consumed.
  const ProgramResult result =
      run.Update({"-u=ann;", "--verify", "/home/a b/doc.txt", "--launch", "-x", "--", "--json", "last"});
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_EQ(run.tree.Read("installation/out.txt"),
            run.tree.Path("installation") + "\n[-u=ann;]\n[/home/a b/doc.txt]\n[-x]\n[--json]\n[last]\n");
}

TEST(HeadlessRun, AfterAFailedUpdateThatLeftTheInstallationWholeTheProgramStillStarts) {
  EndToEnd run;
  run.Publish({{"program", kRecordingProgram}});
  ASSERT_EQ(run.Update().exitCode, 0);
  // Every manifest request now gets 503, so this update fails before changing anything.
  run.server.HandleWith("/manifest.txt",
                        [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  const ProgramResult result = run.Update({"--launch", "--", "again"});
  // The installation is whole, so the program still starts and its 7 becomes the exit status.
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_NE(result.err.find("update failed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("is as it was"), std::string::npos) << result.err;
  EXPECT_EQ(run.tree.Read("installation/out.txt"), run.tree.Path("installation") + "\n[again]\n");
}

struct StatusRow {
  const char* name;
  std::function<void(EndToEnd&)> arrange;  // after a first run installed the release
  bool locked;                             // the test holds the installation's lock
  std::vector<std::string> arguments;
  int status;
  std::vector<std::string> errHas;
};

TEST(HeadlessRun, ExitStatusesSayHowTheRunLeftTheInstallation) {
  const auto nothing = [](EndToEnd&) {};
  // Exit statuses: 0 current, 2 a settings error ("../elsewhere" is outside the installation), 1
  // an unreachable server (port 1 on loopback), 3 a lock held elsewhere. Each row must leave the
  // installation as it was and not run the program.
  const std::vector<StatusRow> rows = {
      {"current", nothing, false, {}, 0, {"is up to date"}},
      {"settings error",
       [](EndToEnd& run) { run.Settings("program = \"../elsewhere\"\n"); },
       false,
       {"--launch"},
       2,
       {"fix the settings"}},
      {"unreachable server",
       [](EndToEnd& run) { run.Settings({}, "http://127.0.0.1:1/"); },
       false,
       {},
       1,
       {"update failed", "is as it was"}},
      {"another run holds the installation", nothing, true, {}, 3, {"another freshen run", "changed nothing"}},
      {"locked out, the program is not started",
       nothing,
       true,
       {"--launch"},
       3,
       {"another freshen run", "the program was not started"}},
  };
  for (const StatusRow& row : rows) {
    EndToEnd run;
    run.Publish({{"program", kRecordingProgram}});
    ASSERT_EQ(run.Update().exitCode, 0) << row.name;
    std::optional<HeldLock> lock;
    if (row.locked) {
      // The lock is held by the test itself and released when `lock` goes out of scope at the end
      // of the iteration.
      lock.emplace(run.tree.Path("installation/"));
      ASSERT_TRUE(lock->held()) << row.name;
    }
    row.arrange(run);
    // The lock file names the last run's process; the hold may keep what arrived.
    const auto bookkeeping = [](const auto& entry) {
      return entry.first == "installation/freshen-lock" || entry.first.starts_with("installation/.freshen-hold/");
    };
    Files before = run.Everything();
    std::erase_if(before, bookkeeping);
    const ProgramResult result = run.Update(row.arguments);
    EXPECT_EQ(result.exitCode, row.status) << row.name << ": " << result.err;
    for (const std::string& text : row.errHas) {
      EXPECT_NE(result.err.find(text), std::string::npos) << row.name << ": " << text << " in " << result.err;
    }
    // Each cause is told once: its first line does not come again.
    const size_t told = result.err.find("failed: ");
    if (told != std::string::npos) {
      const std::string cause = result.err.substr(told + 8, result.err.find('\n', told) - told - 8);
      EXPECT_EQ(result.err.find(cause, told + 8 + cause.size()), std::string::npos)
          << row.name << ": told twice in " << result.err;
      EXPECT_EQ(result.err.find(cause), told + 8) << row.name << ": told before the summary in " << result.err;
    }
    Files after = run.Everything();
    std::erase_if(after, bookkeeping);
    EXPECT_EQ(after, before) << row.name << ": nothing changed";
    EXPECT_FALSE(run.tree.Exists("installation/out.txt")) << row.name << ": the program did not run";
  }
}

TEST(HeadlessRun, VerifyRepairsADamagedInstalledFileThatAnUpdateLeaves) {
  EndToEnd run;
  run.Publish(kVersion1);
  ASSERT_EQ(run.Update().exitCode, 0);
  // Same size, other bytes: nothing an update looks at.
  run.tree.File("installation/lib/extra.dat", "extra X");
  ASSERT_EQ(run.Update().exitCode, 0);
  ASSERT_EQ(run.tree.Read("installation/lib/extra.dat"), "extra X");

  const ProgramResult result = run.Update({"--verify"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Only --verify rehashes and restores the file that plain updates left alone.
  EXPECT_NE(result.err.find("every installed file was checked"), std::string::npos) << result.err;
  EXPECT_EQ(run.Installed(), kVersion1);
}

TEST(HeadlessRun, HelpNamesTheVerifyOption) {
  const ProgramResult result = RunProgram(FRESHEN_PROGRAM, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("--verify"), std::string::npos) << result.out;
  // The help text, on stdout, names --verify together with its description.
  EXPECT_NE(result.out.find("rehash every installed file and repair what differs"), std::string::npos) << result.out;
}

TEST(HeadlessRun, UsageAndSettingsErrorsExitWithTwo) {
  EndToEnd run;
  run.tree.File("bad.toml", "server_url = [\n");
  run.tree.File("serverless.toml", "base_directory = \"installation\"\n");
  // Column 14 in "badkey.toml:2:14" is the opening quote: "public_key" fills columns 1–10, and the
  // space, '=' and space fill 11–13.
  run.tree.File("badkey.toml", "server_url = \"" + run.server.Url() + "\"\npublic_key = \"AAAA\"\n");
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string settings;
    std::string errHas;
  };
  const std::vector<Row> rows = {
      {"unknown option", {"--frobnicate"}, run.tree.Path("freshen.toml"), "unknown option --frobnicate"},
      {"malformed settings", {}, run.tree.Path("bad.toml"), "bad.toml:"},
      {"no settings file",
       {},
       run.tree.Path("absent.toml"),
       "there is no settings file at " + run.tree.Path("absent.toml")},
      {"no server", {}, run.tree.Path("serverless.toml"), "no server_url"},
      {"a key that is no key", {}, run.tree.Path("badkey.toml"), "badkey.toml:2:14: the public_key setting is not"},
  };
  // Every row exits 2, no installation is created, and the server receives no request.
  for (const Row& row : rows) {
    std::vector<std::string> arguments = {"--headless"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ProgramResult result = RunProgram(
        FRESHEN_PROGRAM, arguments, {{"FRESHEN_SETTINGS", row.settings}, {"XDG_CACHE_HOME", run.tree.Path("cache")}});
    EXPECT_EQ(result.exitCode, 2) << row.name;
    EXPECT_NE(result.err.find(row.errHas), std::string::npos) << row.name << ": " << result.err;
  }
  EXPECT_FALSE(run.tree.Exists("installation"));
  EXPECT_TRUE(run.server.Requests().empty()) << "the server is never asked";
}

TEST(HeadlessRun, AnUnknownSettingIsWarnedAboutAndTheRunGoesOn) {
  EndToEnd run;
  run.Publish({{"program", "#!/bin/sh\n"}});
  run.Settings("publickey = \"whatever\"\n");
  const ProgramResult result = run.Update();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("freshen.toml:3:1: unknown setting \"publickey\" is ignored; did you mean \"public_key\"?"),
            std::string::npos)
      << result.err;
}

// Every entry below `folder` (of `tree`) as lstat sees it, with its content:
// what "nothing was written" compares.
std::map<std::string, std::string> Listing(const std::string& folder) {
  // Mode, size, mtime to the nanosecond, inode and a regular file's content, all from lstat so
  // links are not followed. A rewrite, a replacement by a new inode or a touch each changes an
  // entry. The error_code form gives an empty listing for a missing folder instead of throwing.
  std::map<std::string, std::string> listing;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::string entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                        std::to_string(info.st_ino);
    if (S_ISREG(info.st_mode)) entry += " " + TempTree::ReadFile(path);
    // Keys are made relative by cutting the folder's length from the front.
    listing[path.substr(folder.size())] = entry;
  }
  return listing;
}

// The cache's staging folders, where runs keep the manifest and lists they fetched.
std::map<std::string, std::string> Staging(const EndToEnd& run) {
  std::map<std::string, std::string> staging;
  for (const auto& [name, entry] : Listing(run.tree.Path("cache/freshen/"))) {
    // Log entries are left out of the comparison.
    if (!name.starts_with("freshen.log")) staging[name] = entry;
  }
  return staging;
}

struct CheckRow {
  const char* name;
  std::function<void(EndToEnd&)> arrange;  // after version 1 was installed
  bool locked;
  int status;
  std::string outHas;
  std::vector<std::string> notFetched;  // paths the check must not have asked the server for
};

TEST(HeadlessCheck, SaysWhatAnUpdateWouldFetchAndWritesNothing) {
  Files version2 = kVersion1;
  version2["lib/extra.dat"] = "extra 2";
  version2["share/icons/b.png"] = "png b";
  const auto publish2 = [version2](EndToEnd& run) { run.Publish(version2); };
  // Exit statuses: 0 current, 5 an update would fetch something, 6 an interrupted install waits, 3
  // locked, 1 unreachable. The 12 B is "extra 2" (7) plus "png b" (5).
  const std::vector<CheckRow> rows = {
      {"current", [](EndToEnd&) {}, false, 0, "is up to date; nothing to fetch", {}},
      {"changed files, one by one",
       publish2,
       false,
       5,
       "2 file(s) one by one, 12 B (12 bytes)",
       {"/files/lib/extra.dat", "/files/share/icons/b.png"}},
      {"a missing file: the package",
       [](EndToEnd& run) { std::filesystem::remove(run.tree.Path("installation/share/doc/readme.txt")); },
       false,
       5,
       "the package,",
       {"/files/package-1.zip"}},
      {"nothing installed yet: the package, and no folder is made",
       [](EndToEnd& run) { std::filesystem::remove_all(run.tree.Path("installation")); },
       false,
       5,
       "the package,",
       {"/files/package-1.zip"}},
      {"an interrupted install waits for the next run",
       [publish2](EndToEnd& run) {
         publish2(run);
         // The environment variable stops the run once its journal is written, leaving the journal
         // in the hold for the check to find.
         const ProgramResult killed = run.Update({}, {{"FRESHEN_TEST_KILL_AT", "journal-written"}});
         ASSERT_EQ(killed.exitCode, -1) << killed.err;
         ASSERT_TRUE(run.tree.Exists("installation/.freshen-hold/journal")) << "the kill left the journal";
       },
       false,
       6,
       "waits to be finished",
       {"/manifest.txt"}},
      {"another run holds the installation", publish2, true, 3, "another freshen run", {"/manifest.txt"}},
      {"the server cannot be reached",
       [](EndToEnd& run) { run.Settings({}, "http://127.0.0.1:1/"); },
       false,
       1,
       "check failed: could not reach the update server",
       {}},
  };
  for (const CheckRow& row : rows) {
    EndToEnd run;
    run.Publish(kVersion1);
    ASSERT_EQ(run.Update().exitCode, 0) << row.name;
    row.arrange(run);
    std::optional<HeldLock> lock;
    if (row.locked) lock.emplace(run.tree.Path("installation/"));
    const auto installationBefore = Listing(run.tree.Path("installation"));
    const auto stagingBefore = Staging(run);

    const ProgramResult checked = run.Check();
    EXPECT_EQ(checked.exitCode, row.status) << row.name << ": " << checked.out << checked.err;
    EXPECT_NE(checked.out.find(row.outHas), std::string::npos) << row.name << ": " << checked.out;
    EXPECT_NE(checked.out.find("the check changed nothing"), std::string::npos) << row.name;
    EXPECT_EQ(Listing(run.tree.Path("installation")), installationBefore) << row.name << ": nothing written";
    // The installation exists after the check exactly when it did before, since a missing folder
    // lists as empty.
    EXPECT_EQ(run.tree.Exists("installation"), !installationBefore.empty()) << row.name;
    EXPECT_EQ(Staging(run), stagingBefore) << row.name << ": the runs' staging is theirs";
    for (const std::string& path : row.notFetched) {
      EXPECT_EQ(run.server.Count(path), 0) << row.name << ": " << path;
    }
  }
}

TEST(HeadlessCheck, AsJsonAndThenTheUpdateItAnnounced) {
  EndToEnd run;
  // Incompressible, so the package stays dearer than the one changed file and
  // the check announces the files, as the run then fetches them.
  Files version1 = kVersion1;
  // The seed argument makes the two noise files differ.
  version1["lib/unchanged.dat"] = testing::Noise(50000, 1);
  run.Publish(version1);
  ASSERT_EQ(run.Update().exitCode, 0);
  Files version2 = version1;
  version2["lib/core.dat"] = testing::Noise(30000, 2);
  run.Publish(version2);

  const ProgramResult checked = run.Check({"--json"});
  EXPECT_EQ(checked.exitCode, 5) << checked.err;
  run.tree.File("check.jsonl", checked.out);
  // The checker parses each line of the output and prints what it read.
  const ProgramResult parsed = RunProgram("/usr/bin/python3", {FRESHEN_JSON_CHECKER, run.tree.Path("check.jsonl")});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << checked.out;
  // 30000 is the size of the new core.dat, the one file the update fetches.
  EXPECT_NE(parsed.out.find(R"("bytes": 30000, "bytes_known": true, "end": "update-available", "exit_status": 5, )"
                            R"("files": 1, )"),
            std::string::npos)
      << parsed.out;
  EXPECT_NE(parsed.out.find(R"("route": "files")"), std::string::npos) << parsed.out;

  const ProgramResult updated = run.Update();
  EXPECT_EQ(updated.exitCode, 0) << updated.err;
  EXPECT_EQ(run.Installed(), version2);
  // After the announced update, a second check finds nothing to do.
  EXPECT_EQ(run.Check().exitCode, 0);
}

TEST(HeadlessRun, JsonLinesFollowTheRunAndEndWithItsResult) {
  EndToEnd run;
  Files files = kVersion1;
  // A name with quotes and one with non-ASCII bytes must survive escaping in the JSON lines.
  files["share/a \"quoted\" name.txt"] = "q";
  files["share/na\xc3\xafve \xe2\x82\xac.txt"] = "utf-8";
  files["lib/big.dat"] = std::string(300000, 'b');
  run.Publish(files);
  const ProgramResult result = run.Update({"--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  run.tree.File("run.jsonl", result.out);
  const ProgramResult parsed = RunProgram("/usr/bin/python3", {FRESHEN_JSON_CHECKER, run.tree.Path("run.jsonl")});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << result.out;
  EXPECT_NE(parsed.out.find(R"("state": "running", "step": "package")"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find(R"("state": "done", "step": "install")"), std::string::npos) << parsed.out;
  // The last object printed by the checker is the result line.
  const std::string last = parsed.out.substr(parsed.out.rfind('{'));
  EXPECT_NE(last.find(R"("end": "current", "exit_status": 0)"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("mode": "update", "reason": "", "succeeded": true, "type": "result")"), std::string::npos)
      << last;
  EXPECT_EQ(result.err.find("fetching"), std::string::npos) << "stderr is left to people: " << result.err;

  // A usage error still ends with a result line.
  run.Settings("program = \"../elsewhere\"\n");
  const ProgramResult refused = run.Update({"--json"});
  EXPECT_EQ(refused.exitCode, 2);
  // The raw output is compact, so this checks `"end":"usage"` without the spaces the checker's
  // output has.
  EXPECT_NE(refused.out.find(R"("end":"usage")"), std::string::npos) << refused.out;
}

TEST(HeadlessRun, HelpAndVersionAnswerWithAndWithoutAWindow) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--headless", "--help"}, {"-u=x;", "-h"}}) {
    // With both display variables empty, help and version must still answer on stdout and leave
    // stderr empty.
    const ProgramResult result = RunProgram(FRESHEN_PROGRAM, arguments, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(result.exitCode, 0) << arguments.front() << result.err;
    EXPECT_NE(result.out.find("--check"), std::string::npos) << arguments.front();
    EXPECT_EQ(result.err, "") << arguments.front();
  }
  const ProgramResult version = RunProgram(FRESHEN_PROGRAM, {"--version"}, {{"DISPLAY", ""}});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("freshen ")) << version.out;
}

// The NEEDED entries of an ELF file's dynamic section, and every library the
// loader would map for it.
TEST(HeadlessProgram, LinksNoDesktopLibrary) {
  // readelf -d lists what the program names directly, and ldd what the loader would map in all.
  const ProgramResult dynamic = RunProgram("/usr/bin/readelf", {"-d", FRESHEN_PROGRAM});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
  const ProgramResult mapped = RunProgram("/usr/bin/ldd", {FRESHEN_PROGRAM});
  ASSERT_EQ(mapped.exitCode, 0) << mapped.err;
  // These asserts make sure empty output cannot pass the loop below.
  ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  ASSERT_NE(mapped.out.find("libc.so"), std::string::npos) << mapped.out;
  for (const char* desktop : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore"}) {
    EXPECT_EQ(dynamic.out.find(desktop), std::string::npos) << desktop << " in\n" << dynamic.out;
    EXPECT_EQ(mapped.out.find(desktop), std::string::npos) << desktop << " in\n" << mapped.out;
  }
}

struct ModuleRow {
  const char* name;
  std::function<void(TempTree&)> arrange;  // freshen is copied to bin/freshen
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::vector<std::string> errHas;
};

// Without a usable window module, freshen exits with kExitUsage and points to the headless form of
// the same command. The module is looked for beside freshen, then in ../lib/freshen/, and not
// through LD_LIBRARY_PATH: a broken module found only there is reported as missing, not as broken.
TEST(HeadlessProgram, AWindowWithoutItsModuleSaysWhyAndPointsToHeadless) {
  const auto broken = [](TempTree& tree, const std::string& name) { tree.File(name, "not a shared object"); };
  std::vector<ModuleRow> rows = {
      {"missing",
       [](TempTree&) {},
       {},
       {{"DISPLAY", ":99"}},
       {"cannot show the window: its module is not installed",
        "bin/freshen-window.so: cannot open shared object file: No such file or directory",
        "bin/../lib/freshen/freshen-window.so: cannot open shared object file", "run 'freshen --headless' "}},
      {"not looked for through LD_LIBRARY_PATH",
       [broken](TempTree& tree) { broken(tree, "elsewhere/freshen-window.so"); },
       {"--verify"},
       {{"DISPLAY", ":99"}, {"LD_LIBRARY_PATH", "<root>elsewhere"}},
       {"its module is not installed", "run 'freshen --headless --verify' "}},
      {"broken beside freshen",
       [broken](TempTree& tree) { broken(tree, "bin/freshen-window.so"); },
       {},
       {{"DISPLAY", ":99"}},
       {"its module <root>bin/freshen-window.so cannot be loaded: ", "file too short", "freshen --headless"}},
  };
#ifdef FRESHEN_WINDOW_MODULE
  const auto real = [](TempTree& tree, const std::string& name) {
    tree.Folder(std::filesystem::path(name).parent_path().string());
    std::filesystem::copy_file(FRESHEN_WINDOW_MODULE, tree.Path(name));
  };
  // With the real module loaded, the missing display is reported by the module itself.
  rows.push_back({"found where a package installs it, which then looks for the display",
                  [real](TempTree& tree) { real(tree, "lib/freshen/freshen-window.so"); },
                  {"--verify", "-u=x;"},
                  {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                  {"no display to open the window on", "run 'freshen --headless --verify'"}});
  // A working module beside freshen is taken before the broken one in lib.
  rows.push_back({"beside freshen first",
                  [real, broken](TempTree& tree) {
                    real(tree, "bin/freshen-window.so");
                    broken(tree, "lib/freshen/freshen-window.so");
                  },
                  {},
                  {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                  {"no display to open the window on"}});
#endif
  for (const ModuleRow& row : rows) {
    TempTree tree;
    tree.Folder("bin");
    // The copy makes the module lookup relative to this tree's bin folder.
    std::filesystem::copy_file(FRESHEN_PROGRAM, tree.Path("bin/freshen"));
    std::filesystem::permissions(tree.Path("bin/freshen"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    row.arrange(tree);
    std::map<std::string, std::string> environment = row.environment;
    for (auto& [name, value] : environment) {
      // 6 is the length of "<root>", which is replaced by the tree's root.
      if (value.starts_with("<root>")) value = tree.Root() + value.substr(6);
    }
    const ProgramResult result = RunProgram(tree.Path("bin/freshen"), row.arguments, environment);
    EXPECT_EQ(result.exitCode, kExitUsage) << row.name << ": " << result.err;
    for (std::string text : row.errHas) {
      if (const size_t root = text.find("<root>"); root != std::string::npos) text.replace(root, 6, tree.Root());
      EXPECT_NE(result.err.find(text), std::string::npos) << row.name << ": " << text << " in " << result.err;
    }
  }
}

}  // namespace
}  // namespace freshen
