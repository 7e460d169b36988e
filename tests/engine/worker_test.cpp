/*
 * Tests for a whole update run and the choices inside it. ReleaseFixture publishes a release on a
 * test server and installs it into app/ in a temporary tree, and PhaseSeen tells from the server's
 * request counts whether a run fetched a package, single files or neither. The cases cover
 * settings that block every run, which download phase each change leads to, the DecideUpdate table
 * and the cost-based ChooseRoute, verify mode repairing a file ordinary runs miss, fresh installs,
 * unreachable manifests, how the installation folder is settled, stop requests, cache clearing,
 * and that building an UpdateContext alone touches nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/file_forms.h"
#include "engine/update_decision.h"
#include "services/log_line.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;
using testing::TestServer;

// Version 2 changes only app.bin, so a per-file run fetches app.bin and never lib/data.
const Files kVersion1 = {{"app.bin", "v1"}, {"lib/data", "d1"}};
const Files kVersion2 = {{"app.bin", "v2"}, {"lib/data", "d1"}};

enum class Phase { kNone, kPerFile, kPackage };

Phase PhaseSeen(const TestServer& server) {
  // A package request wins even if single files were fetched too; app.bin stands for the per-file
  // phase because it is the file that changes between versions.
  if (server.Count("/files/package-1.zip") + server.Count("/files/package-2.zip") > 0) return Phase::kPackage;
  if (server.Count("/files/app.bin") > 0) return Phase::kPerFile;
  return Phase::kNone;
}

TEST(UpdateRun, SettingsThatBlockEveryRunStopItBeforeTheServerIsAsked) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  fixture.Publish(kVersion2, 2);
  // A non-empty blocker stops the run with this text prefixed by "settings: " as the reason, and
  // no request reaches the server.
  fixture.settings.blocker = "freshen.toml:3:14: the public_key setting is not a base64 Ed25519 public key";
  fixture.server.ClearRequests();
  const RunResult result = fixture.RunUpdate();
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.end, RunEnd::kFailed) << "the installation is whole: the program may start";
  EXPECT_EQ(result.reason, "settings: " + fixture.settings.blocker);
  EXPECT_TRUE(fixture.server.Requests().empty());
  EXPECT_EQ(fixture.Installed(), kVersion1);
}

TEST(UpdateRun, ChoosesTheDownloadPhase) {
  struct Row {
    const char* name;
    std::function<void(ReleaseFixture&)> arrange;  // runs on an installation of version 1
    Phase expected;
  };
  // Publish(kVersion2, 1) changes the list under package 1, while Publish(kVersion2, 2) changes
  // the package number; removing an installed file or the installed list sends the run to the
  // package although the manifest is unchanged, and the last row shows a missing file outweighs a
  // list change.
  const std::vector<Row> rows = {
      {"nothing to do", [](ReleaseFixture&) {}, Phase::kNone},
      {"file list changed", [](ReleaseFixture& f) { f.Publish(kVersion2, 1); }, Phase::kPerFile},
      {"package version changed", [](ReleaseFixture& f) { f.Publish(kVersion2, 2); }, Phase::kPackage},
      {"installed file missing, manifest unchanged",
       [](ReleaseFixture& f) { std::filesystem::remove(f.tree.Path("app/lib/data")); }, Phase::kPackage},
      {"installed list missing, manifest unchanged",
       [](ReleaseFixture& f) { std::filesystem::remove(f.tree.Path("app/freshen-files.txt")); }, Phase::kPackage},
      {"list changed and a file missing",
       [](ReleaseFixture& f) {
         f.Publish(kVersion2, 1);
         std::filesystem::remove(f.tree.Path("app/lib/data"));
       },
       Phase::kPackage},
  };
  for (const Row& row : rows) {
    ReleaseFixture fixture;
    fixture.Publish(kVersion1);
    ASSERT_TRUE(fixture.RunUpdate().succeeded) << row.name;
    row.arrange(fixture);
    fixture.server.ClearRequests();
    const RunResult result = fixture.RunUpdate();
    EXPECT_TRUE(result.succeeded) << row.name << ": " << result.reason;
    EXPECT_EQ(PhaseSeen(fixture.server), row.expected) << row.name;
    ASSERT_EQ(fixture.sink.done.size(), 1u) << row.name;
    EXPECT_TRUE(fixture.sink.done[0].succeeded) << row.name;
    // Whatever the phase, a successful run leaves the installed manifest equal to the served one.
    EXPECT_EQ(fixture.tree.Read("app/freshen-manifest.txt"), fixture.tree.Read("server/manifest.txt")) << row.name;
    if (row.expected == Phase::kNone) {
      // With nothing to do, the manifest is the only request.
      EXPECT_EQ(fixture.server.Requests().size(), 1u) << "only the manifest";
    }
  }
}

TEST(DecideUpdate, FollowsTheTable) {
  struct Row {
    const char* name;
    ManifestFlags flags;
    bool listInstalled;
    size_t missing;
    bool incremental;  // what the file update pass found
    UpdateDecision expected;
    Route route;
  };
  // Default flags are all false; each named copy sets exactly one flag.
  ManifestFlags none;
  ManifestFlags package;
  package.fullUpdate = true;
  ManifestFlags list;
  list.fileListChanged = true;
  ManifestFlags cache;
  cache.directoryTaskRequested = true;
  // Missing files count like a package change, and a pass that found the update not incremental
  // sends even a list-only change, or one with no installed list, to the package; a cache mark
  // alone needs no update at all.
  const std::vector<Row> rows = {
      {"nothing changed", none, true, 0, true, {false, false, false}, Route::kPerFile},
      {"list changed", list, true, 0, true, {true, false, false}, Route::kPerFile},
      {"package changed", package, true, 0, true, {true, true, false}, Route::kPackage},
      {"files missing", none, true, 2, true, {true, true, false}, Route::kPackage},
      {"no installed list", none, false, 0, false, {true, false, false}, Route::kPackage},
      {"list changed, installed list unreadable by the pass",
       list,
       true,
       0,
       false,
       {true, false, false},
       Route::kPackage},
      {"cache mark alone", cache, true, 0, true, {false, false, true}, Route::kPerFile},
  };
  for (const Row& row : rows) {
    // DecideUpdate sees the flags, whether a list is installed and how many files are missing;
    // ChooseRoute then adds what the pass found.
    const UpdateDecision decision = DecideUpdate(row.flags, row.listInstalled, row.missing);
    EXPECT_EQ(decision, row.expected) << row.name;
    EXPECT_EQ(ChooseRoute(decision, row.incremental), row.route) << row.name;
  }
}

// The cost comparison only ever turns files one by one into the package, and
// only when both sizes are known; a request costs as much for the package as
// for a file.
TEST(ChooseRoute, ThePackageWhenItMovesFewerBytes) {
  struct Row {
    const char* name;
    bool fullUpdate;
    bool incremental;
    RouteCosts costs;
    Route route;
  };
  // Costs in the rows are written relative to one request's overhead.
  const uint64_t request = kRequestOverheadBytes;
  // RouteCosts is package bytes then file bytes. The package is chosen only when its size plus one
  // request's overhead is strictly below the files' cost: 5000 against 5001 plus overhead picks
  // it, 5000 plus overhead keeps the files. A full update, or a pass that found no incremental
  // path, takes the package whatever the costs.
  const std::vector<Row> rows = {
      {"no sizes known", false, true, {}, Route::kPerFile},
      {"no package size", false, true, {std::nullopt, 10 * request}, Route::kPerFile},
      {"no file sizes (no index)", false, true, {1, std::nullopt}, Route::kPerFile},
      {"package cheaper", false, true, {5000, 5001 + request}, Route::kPackage},
      {"equal: the files", false, true, {5000, 5000 + request}, Route::kPerFile},
      {"files cheaper", false, true, {5000, 4000 + request}, Route::kPerFile},
      {"full update, files cheaper", true, true, {5000, 1 + request}, Route::kPackage},
      {"no installed list, files cheaper", false, false, {5000, 1 + request}, Route::kPackage},
  };
  for (const Row& row : rows) {
    UpdateDecision decision;
    decision.updateNeeded = true;
    decision.fullUpdate = row.fullUpdate;
    EXPECT_EQ(ChooseRoute(decision, row.incremental, row.costs), row.route) << row.name;
  }
}

TEST(UpdateRun, VerifyRepairsADamagedFileThatAnUpdateDoesNotSee) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  fixture.tree.File("app/lib/data", "dX");  // same size, other bytes: nothing an update checks
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  // An ordinary run leaves the damaged bytes in place.
  EXPECT_EQ(fixture.tree.Read("app/lib/data"), "dX");

  fixture.server.ClearRequests();
  // Verify mode compares content, so it finds lib/data and fetches that file alone.
  const RunResult verified = fixture.Context(RunMode::kVerify).Run();
  EXPECT_TRUE(verified.succeeded) << verified.reason;
  EXPECT_EQ(fixture.Installed(), kVersion1);
  EXPECT_EQ(fixture.server.Count("/files/lib/data"), 1) << "the damaged file is fetched";
  EXPECT_EQ(fixture.server.Count("/files/app.bin"), 0) << "the sound one is not";
}

TEST(UpdateRun, FreshInstallTakesThePackageWay) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  EXPECT_EQ(fixture.Installed(), kVersion1);
  // A first install goes through the package and fetches no single file.
  EXPECT_EQ(fixture.server.Count("/files/package-1.zip"), 1);
  EXPECT_EQ(fixture.server.Count("/files/app.bin"), 0);
}

TEST(UpdateRun, UnreachableManifestChangesNothing) {
  for (const int status : {404, 500}) {
    ReleaseFixture fixture;
    fixture.Publish(kVersion1);
    ASSERT_TRUE(fixture.RunUpdate().succeeded);
    const auto before = fixture.tree.Snapshot("app");
    // ReleaseFixture serves its manifest at /manifest.txt, with no rel/ prefix.
    fixture.server.Handle("/manifest.txt", TestServer::Status(status));
    const RunResult result = fixture.RunUpdate();
    EXPECT_FALSE(result.succeeded);
    // The failure reason quotes the HTTP status, and the installed tree must stay exactly as it
    // was.
    EXPECT_NE(result.reason.find("HTTP " + std::to_string(status)), std::string::npos) << result.reason;
    EXPECT_TRUE(fixture.tree.Snapshot("app") == before);
    ASSERT_EQ(fixture.sink.done.size(), 1u);
    EXPECT_FALSE(fixture.sink.done[0].succeeded);
  }
}

TEST(UpdateRun, SettlesTheInstallationFolder) {
  struct Row {
    const char* name;
    bool useModuleDirectory;
    std::string setting;  // relative to the tree
    std::string expected;
  };
  // use_module_directory overrides any base directory setting; an empty setting also falls back to
  // the module folder, which in the fixture is module/ in the tree.
  const std::vector<Row> rows = {
      {"module folder wins over a setting", true, "app", "module/"},
      {"empty setting: module folder", false, "", "module/"},
      {"setting", false, "app", "app/"},
  };
  for (const Row& row : rows) {
    ReleaseFixture fixture;
    fixture.settings.useModuleDirectory = row.useModuleDirectory;
    fixture.settings.baseDirectorySetting = row.setting.empty() ? "" : fixture.tree.Root() + row.setting;
    fixture.Publish(kVersion1);
    UpdateContext& context = fixture.Context();
    // Warnings are echoed to stderr only while it is captured, then turned off again so later
    // tests stay quiet.
    LogLine::Instance().EchoToStderr(StderrEcho::kWarnings);
    ::testing::internal::CaptureStderr();
    context.Run();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    LogLine::Instance().EchoToStderr(StderrEcho::kNone);
    EXPECT_EQ(context.baseDir(), fixture.tree.Root() + row.expected) << row.name;
    // Falling back on freshen's own folder unasked is said once, with the folder.
    const std::string fallback =
        "no base_directory is set (and use_module_directory is false): the installation "
        "folder is freshen's own, " +
        context.baseDir();
    // The fallback warning must appear only in the empty-setting row, not when
    // use_module_directory asked for that folder.
    EXPECT_EQ(warnings.find(fallback) != std::string::npos, row.name == std::string("empty setting: module folder"))
        << row.name << ": " << warnings;
  }
}

TEST(UpdateRun, StopRequestEndsTheRunWithoutInstallingAnything) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  UpdateContext& context = fixture.Context();
  // A stop requested before Run makes the run fail with nothing installed.
  context.RequestStop();
  const RunResult result = context.Run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_TRUE(fixture.Installed().empty());
}

TEST(UpdateRun, CacheResetEmptiesOnlyTheCacheFolder) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  fixture.tree.File("app/cache/old.tmp", "x").File("app/cache/deep/er", "y");
  // Appending a clearcache key to the served manifest changes the cache mark.
  fixture.tree.File("server/manifest.txt", fixture.tree.Read("server/manifest.txt") + "clearcache:2\n");
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  // Everything under app/cache, nested folders included, is removed while the installed files
  // stay.
  EXPECT_TRUE(fixture.tree.Snapshot("app/cache").empty());
  EXPECT_EQ(fixture.Installed(), kVersion1);
}

TEST(UpdateContext, BuiltAndDestroyedWithoutRunningTouchesNothing) {
  ReleaseFixture fixture;
  fixture.Publish(kVersion1);
  const auto before = fixture.tree.Snapshot();
  // Context is called twice, and neither call may send a request or change the tree.
  fixture.Context();
  fixture.Context();
  EXPECT_TRUE(fixture.server.Requests().empty());
  EXPECT_TRUE(fixture.tree.Snapshot() == before);
}

}  // namespace
}  // namespace freshen
