/*
 * Tests for fetching changed files one by one. OldInstallation installs version 1 through a full
 * run, then publishes version 2 under the same package number, so the next run takes the per-file
 * route. The cases check that only changed or new files are requested, each with a ?v= query
 * holding its listed hash; that a failure on one file leaves installed files, list and manifest
 * unchanged and the retry fetches only that file; that a file already at its hash is skipped; that
 * the .freshen-hold folder loses entries the list does not name; and how progress numbers the
 * files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/pending_downloads.h"
#include "services/sha256.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;
using testing::TestServer;

// same.txt is identical in both versions, so a per-file run must not fetch it; version 2 adds
// new/added.txt in a folder version 1 lacks.
const Files kVersion1 = {
    {"app.bin", "program v1"}, {"dir/sub/data.txt", "data v1"}, {"z.txt", "z v1"}, {"same.txt", "same"}};
const Files kVersion2 = {{"app.bin", "program v2"},
                         {"dir/sub/data.txt", "data v2"},
                         {"z.txt", "z v2"},
                         {"same.txt", "same"},
                         {"new/added.txt", "added"}};

// An installation of version 1 and version 2 on the server, same package number.
struct OldInstallation : ReleaseFixture {
  OldInstallation() {
    // Publish without a number keeps package 1 both times, so only the file list changes; clearing
    // requests afterwards makes counts cover just the run under test.
    Publish(kVersion1);
    EXPECT_TRUE(RunUpdate().succeeded);
    Publish(kVersion2);
    server.ClearRequests();
  }
  std::string InstalledList() const { return tree.Read("app/" + std::string(kListFileName)); }
  std::string InstalledManifest() const { return tree.Read("app/freshen-manifest.txt"); }
};

TEST(DownloadPendingFiles, FetchesOnlyChangedFilesIntoNestedFolders) {
  OldInstallation fixture;
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  EXPECT_EQ(fixture.Installed(), kVersion2);
  // No package request means the per-file route was taken.
  EXPECT_EQ(fixture.server.Count("/files/package-1.zip"), 0);
  EXPECT_EQ(fixture.server.Count("/files/same.txt"), 0);
  for (const char* name : {"/files/app.bin", "/files/dir/sub/data.txt", "/files/z.txt", "/files/new/added.txt"}) {
    EXPECT_EQ(fixture.server.Count(name), 1) << name;
  }
  // Arrivals are held under their content hash, and that name for data v2 is gone once installed.
  EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/" + Sha256Hex("data v2"))) << "arrivals leave the holding area";
}

TEST(DownloadPendingFiles, RequestsCarryTheListValue) {
  OldInstallation fixture;
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  const auto requests = fixture.server.Requests();
  // The v= value is the SHA-256 of the new content, as the list gives it.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/files/z.txt?v=" + Sha256Hex("z v2")), requests.end());
}

TEST(DownloadPendingFiles, AFailureInTheMiddleInstallsNothingAndTheRetryFetchesOnlyWhatIsMissing) {
  const std::string body = "data v2";
  struct Row {
    const char* name;
    TestServer::Handler handler;
  };
  // Three ways one file can fail: an error status, a body cut after 100 bytes, and content whose
  // hash differs from the list.
  const std::vector<Row> rows = {
      {"404", TestServer::Status(404)},
      {"dropped mid-body", TestServer::DropAfter(std::string(50000, 'd'), 100)},
      {"wrong hash", TestServer::Body("tampered")},
  };
  for (const Row& row : rows) {
    OldInstallation fixture;
    const auto before = fixture.tree.Snapshot("app");
    fixture.server.Handle("/files/dir/sub/data.txt", row.handler);
    const RunResult failed = fixture.RunUpdate();
    EXPECT_FALSE(failed.succeeded) << row.name;
    EXPECT_NE(failed.reason.find("data.txt"), std::string::npos) << row.name << ": " << failed.reason;
    // One done event per run, failure included.
    EXPECT_EQ(fixture.sink.done.size(), 1u) << row.name;

    auto after = fixture.tree.Snapshot("app");
    // The holding folder may keep files that did arrive, which the retry reuses; everything else
    // under app/ must match the snapshot.
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("app/.freshen-hold/"); });
    EXPECT_TRUE(after == before) << row.name << ": installed files, list and manifest must stay as they were";
    // No partial download or staged replacement may be left anywhere in the tree.
    for (const auto& [name, content] : fixture.tree.Snapshot()) {
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".freshen-new")) << row.name << ": " << name;
    }

    // Forget drops the failing handler, so the path is served normally again.
    fixture.server.Forget("/files/dir/sub/data.txt");
    fixture.server.ClearRequests();
    ASSERT_TRUE(fixture.RunUpdate().succeeded) << row.name;
    EXPECT_EQ(fixture.Installed(), kVersion2) << row.name;
    EXPECT_EQ(fixture.server.Count("/files/dir/sub/data.txt"), 1) << row.name;
    for (const char* name : {"/files/app.bin", "/files/z.txt", "/files/new/added.txt"}) {
      EXPECT_EQ(fixture.server.Count(name), 0) << row.name << ": " << name << " had arrived already";
    }
  }
}

TEST(DownloadPendingFiles, FileAlreadyAtItsListedHashIsNotFetched) {
  OldInstallation fixture;
  fixture.tree.File("app/z.txt", "z v2");  // someone copied the new file in by hand
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  // Only the content hash decides; the file is not fetched again.
  EXPECT_EQ(fixture.server.Count("/files/z.txt"), 0);
  EXPECT_EQ(fixture.Installed(), kVersion2);
}

TEST(DownloadPendingFiles, HoldingAreaKeepsOnlyWhatTheListNames) {
  OldInstallation fixture;
  // A hash-named file the list does not name and a leftover .part for a listed hash must both be
  // removed.
  fixture.tree.File("app/.freshen-hold/" + std::string(64, 'f'), "left from an old release");
  fixture.tree.File("app/.freshen-hold/" + Sha256Hex("z v2") + ".part", "half");
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  EXPECT_TRUE(fixture.tree.Snapshot("app/.freshen-hold").empty());
}

TEST(DownloadPendingFiles, EmptyQueueFetchesNothing) {
  ReleaseFixture fixture;
  // An empty plan sends no request, even with an empty manifest check.
  const auto ops = DownloadPendingFiles(fixture.Env(), fixture.Layout(), ManifestCheck{}, FilePlan{});
  ASSERT_TRUE(ops) << ops.cause();
  EXPECT_TRUE(ops->empty());
  EXPECT_TRUE(fixture.server.Requests().empty());
}

TEST(DownloadPendingFiles, EachFileIsAStepOfItsOwnWithItsIndex) {
  OldInstallation fixture;
  const ManifestCheck check = fixture.CheckedManifest();
  FilePlan plan;
  // The plan is built by hand so the order is fixed: z.txt first, then new/added.txt.
  plan.pending = {{"z.txt", Sha256Hex("z v2")}, {"new/added.txt", Sha256Hex("added")}};
  const auto ops = DownloadPendingFiles(fixture.Env(), fixture.Layout(), check, plan);
  ASSERT_TRUE(ops) << ops.cause();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ(ops->at(1).name, "new/added.txt");
  EXPECT_EQ(ops->at(1).held, Sha256Hex("added")) << "held by content";
  const auto done = fixture.sink.Events(Step::kFile, StepState::kDone);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].name, fixture.AppDir() + "z.txt");
  // fileIndex counts from 1 over the pending files.
  EXPECT_EQ(done[1].fileIndex, 2u);
  EXPECT_EQ(done[1].fileCount, 2u);
  EXPECT_EQ(done[1].stepDone, std::string("added").size());
  // Worked: "z v2" is 4 bytes and "added" 5, so runDone reaches 9 after the second step.
  EXPECT_EQ(done[1].runDone, std::string("z v2added").size()) << "the run's bytes add up over the steps";
}

}  // namespace
}  // namespace freshen
