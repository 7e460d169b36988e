// Whole update runs end to end: releases made by the real publisher, served by a
// loopback server, installed by the real headless client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tests/support/program_runner.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen {
namespace {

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
    tree.File("freshen.toml", "server_url = \"" + server.Url() + "\"\nbase_directory = \"installation\"\n");
  }

  void Publish(const Files& files, const std::vector<std::string>& extra = {}) {
    std::filesystem::remove_all(tree.Path("source"));
    for (const auto& [name, content] : files) tree.File("source/" + name, content);
    std::filesystem::permissions(tree.Path("source/program"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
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
  const std::string started = run.tree.Path("installation/started.txt");
  for (int i = 0; i < 100 && !std::filesystem::exists(started); ++i) usleep(20000);
  EXPECT_EQ(run.tree.Read("installation/started.txt"), "v1 one two words\n");
}

TEST(HeadlessRun, UsageAndSettingsErrorsExitWithTwo) {
  EndToEnd run;
  run.tree.File("bad.toml", "server_url = [\n");
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string settings;
    std::string errHas;
  };
  const std::vector<Row> rows = {
      {"unknown option", {"--frobnicate"}, run.tree.Path("freshen.toml"), "unknown option --frobnicate"},
      {"malformed settings", {}, run.tree.Path("bad.toml"), "bad.toml:"},
      {"no server", {}, run.tree.Path("absent.toml"), "no server_url"},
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
}

}  // namespace
}  // namespace freshen
