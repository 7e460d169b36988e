// Whole update runs end to end: releases made by the real publisher, served by a
// loopback server, installed by the real headless client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/held_lock.h"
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

const Files kVersion1 = {{"program", "#!/bin/sh\necho v1 \"$@\" > started.txt\n"},
                         {"lib/core.dat", std::string(20000, 'c')},
                         {"lib/extra.dat", "extra 1"},
                         {"share/doc/readme.txt", "read me"},
                         {"share/icons/a.png", "png a"}};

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
    std::filesystem::remove_all(tree.Path("source"));
    for (const auto& [name, content] : files) tree.File("source/" + name, content);
    for (const std::string& name : executables) {
      std::filesystem::permissions(tree.Path("source/" + name), std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    std::vector<std::string> arguments = {"--from", tree.Path("source"), "--to", tree.Path("release")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ProgramResult published = RunProgram(FRESHEN_PUBLISH_PROGRAM, arguments);
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  ProgramResult Update(const std::vector<std::string>& extra = {}) {
    server.ClearRequests();
    std::vector<std::string> arguments = {"--headless"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(FRESHEN_PROGRAM, arguments,
                      {{"FRESHEN_SETTINGS", tree.Path("freshen.toml")}, {"XDG_CACHE_HOME", tree.Path("cache")}});
  }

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
  EXPECT_EQ(run.server.Count("/files/package-1.zip"), 1);
  EXPECT_EQ(run.Installed(), kVersion1);
}

TEST(HeadlessRun, ServerFailingHalfWayChangesNothingAndTheNextRunFetchesOnlyWhatIsMissing) {
  EndToEnd run;
  run.Publish(kVersion1);
  ASSERT_EQ(run.Update().exitCode, 0);
  Files version2 = kVersion1;
  version2["lib/core.dat"] = std::string(20000, 'C');
  version2["lib/extra.dat"] = "extra 2";
  version2["share/doc/readme.txt"] = "read me again";
  run.Publish(version2);
  Files before = run.Everything();

  // The second of three files dies mid-body.
  run.server.Handle("/files/lib/extra.dat", TestServer::DropAfter(std::string(5000, 'x'), 100));
  const ProgramResult failed = run.Update();
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("update failed"), std::string::npos) << failed.err;
  Files after = run.Everything();
  // The hold keeps what arrived; the lock file names the last run's process.
  std::erase_if(after, [](const auto& entry) {
    return entry.first.starts_with("installation/.freshen-hold/") || entry.first == "installation/freshen-lock";
  });
  std::erase_if(before, [](const auto& entry) { return entry.first == "installation/freshen-lock"; });
  EXPECT_TRUE(after == before) << "installed files, list and manifest stay as they were";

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
  const ProgramResult result = run.Update({"--launch", "--", "one", "two words"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The program replaced freshen: it has ended when freshen's process has.
  EXPECT_EQ(run.tree.Read("installation/started.txt"), "v1 one two words\n");
}

// A program that says where it runs and what it got, one argument a line, then
// exits with 7.
const std::string kRecordingProgram = "#!/bin/sh\npwd > out.txt\nprintf '[%s]\\n' \"$@\" >> out.txt\nexit 7\n";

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
  for (const LaunchRow& row : rows) {
    EndToEnd run;
    run.Settings(row.settings);
    run.Publish(row.files, {}, row.executables);
    const ProgramResult result = run.Update(arguments);
    EXPECT_EQ(result.exitCode, row.status) << row.name << ": " << result.err;
    EXPECT_NE(result.err.find(row.errHas), std::string::npos) << row.name << ": " << result.err;
    if (row.out.empty()) {
      EXPECT_FALSE(run.tree.Exists("installation/out.txt")) << row.name;
      EXPECT_NE(result.err.find(run.tree.Path("installation/")), std::string::npos)
          << row.name << ": the reason names the program: " << result.err;
    } else {
      std::string expected = row.out;
      expected.replace(0, std::string("<installation>").size(), run.tree.Path("installation"));
      EXPECT_EQ(run.tree.Read("installation/out.txt"), expected) << row.name;
    }
  }
}

TEST(HeadlessRun, AfterAFailedUpdateThatLeftTheInstallationWholeTheProgramStillStarts) {
  EndToEnd run;
  run.Publish({{"program", kRecordingProgram}});
  ASSERT_EQ(run.Update().exitCode, 0);
  run.server.Handle("/manifest.txt",
                    [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  const ProgramResult result = run.Update({"--launch", "--", "again"});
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
  EXPECT_NE(result.err.find("every installed file was checked"), std::string::npos) << result.err;
  EXPECT_EQ(run.Installed(), kVersion1);
}

TEST(HeadlessRun, HelpNamesTheVerifyOption) {
  const ProgramResult result = RunProgram(FRESHEN_PROGRAM, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("--verify"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("rehash every installed file and repair what differs"), std::string::npos) << result.out;
}

TEST(HeadlessRun, UsageAndSettingsErrorsExitWithTwo) {
  EndToEnd run;
  run.tree.File("bad.toml", "server_url = [\n");
  run.tree.File("serverless.toml", "base_directory = \"installation\"\n");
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

}  // namespace
}  // namespace freshen
