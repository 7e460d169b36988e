/*
 * Tests for the package route. The fixture publishes kRelease as package 4 on a test server, and
 * Download runs the manifest check, the file update pass, DownloadPackage and InstallUpdate in
 * that order, returning the first failure. The cases check that the package passes through the
 * .freshen-hold folder and is gone afterwards, how progress reports byte counts with and without a
 * known length, that missing, tampered or escaping packages install nothing, that a manifest
 * without a url stops before any request, and that ProgressReporter carries counts above 32 bits.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/file_update_pass.h"
#include "engine/install_step.h"
#include "engine/package_download.h"
#include "services/sha256.h"
#include "tests/support/archive_builder.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;
using testing::TestServer;

// Two files in nested folders, so unpacking has to create bin/ and share/.
const Files kRelease = {{"bin/app", "program"}, {"share/readme.txt", "hello"}};

struct PackageFixture : ReleaseFixture {
  // The second argument is the package number, which names files/package-4.zip on the server.
  PackageFixture() { Publish(kRelease, 4); }
  // The package route alone: manifest check, file list, package, install.
  Status Download() {
    const ManifestCheck check = CheckedManifest();
    RunEnvironment& env = Env();
    // The plan from the file pass goes on to both the package download and the install;
    // InstallUpdate gets it by pointer and takes the operations by move.
    auto plan = FileUpdatePass(env, Layout(), check);
    if (!plan) return plan.status();
    auto ops = DownloadPackage(env, Layout(), check, *plan);
    if (!ops) return ops.status();
    return InstallUpdate(env, Layout(), &*plan, std::move(*ops)).status;
  }
};

TEST(DownloadPackage, UnpacksReportsBothStepsAndLeavesNoPackage) {
  PackageFixture fixture;
  ASSERT_TRUE(fixture.Download());
  EXPECT_EQ(fixture.Installed(), kRelease);
  const auto fetched = fixture.sink.Events(Step::kPackage, StepState::kDone);
  ASSERT_EQ(fetched.size(), 1u);
  // The done event names the package by its full path in the holding folder, even though the
  // package is removed later.
  EXPECT_EQ(fetched[0].name, fixture.AppDir() + ".freshen-hold/package-4.zip");
  EXPECT_EQ(fixture.sink.Events(Step::kUnpack, StepState::kDone).size(), 1u);
  EXPECT_EQ(fixture.server.Count("/files/package-4.zip"), 1);
  // No name under app/ may still contain "package", which covers both the archive and any partial
  // download.
  for (const auto& [name, content] : fixture.tree.Snapshot("app")) {
    EXPECT_EQ(name.find("package"), std::string::npos) << name;
  }
}

TEST(DownloadPackage, ProgressCarriesTheTransferWithAndWithoutALength) {
  // Run once with a plain response and once chunked, where no length is known.
  for (const bool chunked : {false, true}) {
    PackageFixture fixture;
    if (chunked) {
      fixture.server.Handle("/files/package-4.zip",
                            TestServer::Chunked(fixture.tree.Read("server/files/package-4.zip")));
    }
    ASSERT_TRUE(fixture.Download());
    const auto running = fixture.sink.Events(Step::kPackage, StepState::kRunning);
    ASSERT_FALSE(running.empty());
    const ProgressEvent& last = running.back();
    const uint64_t size = std::filesystem::file_size(fixture.tree.Path("server/files/package-4.zip"));
    EXPECT_EQ(last.stepDone, size) << "chunked " << chunked;
    // Without a length the step total stays 0, while bytes done still reach the file size.
    EXPECT_EQ(last.stepTotal, chunked ? 0u : size) << "chunked " << chunked;
    EXPECT_EQ(last.runDone, size) << "chunked " << chunked;
    // Rounded up to whole KiB: a 1025-byte package gives (1025 + 1023) / 1024 = 2.
    EXPECT_EQ(last.expectedSizeKb, static_cast<int32_t>((size + 1023) / 1024));
    EXPECT_EQ(last.url, fixture.server.Url() + "files/package-4.zip");
  }
}

TEST(DownloadPackage, FailuresInstallNothingAndLeaveNoPackage) {
  struct Row {
    const char* name;
    std::function<void(PackageFixture&)> breakIt;
  };
  const std::vector<Row> rows = {
      {"404", [](PackageFixture& f) { f.server.Handle("/files/package-4.zip", TestServer::Status(404)); }},
      {"tampered",
       [](PackageFixture& f) {
         // The manifest still describes the original archive, so this rewritten one no longer
         // matches it.
         testing::WriteArchive(f.tree.Path("server/files/package-4.zip"), {{"bin/app", "evil"}});
       }},
      {"escaping names",
       [](PackageFixture& f) {
         const std::string package = f.tree.Path("server/files/package-4.zip");
         // One name climbs out with ../ and one with backslash steps; unpacked as written, either
         // would land outside app/.
         testing::WriteArchive(package, {{"bin/app", "x"}, {"../outside", "x"}, {"a\\..\\..\\outside2", "x"}});
         f.tree.File("server/manifest.txt",
                     "pack_ver:4\nurl:files/\n");  // unsigned hash: the archive itself is refused
       }},
  };
  for (const Row& row : rows) {
    PackageFixture fixture;
    // An earlier installed file whose content must survive every failure row.
    fixture.tree.File("app/bin/app", "installed");
    row.breakIt(fixture);
    EXPECT_FALSE(fixture.Download()) << row.name;
    EXPECT_EQ(fixture.Installed(), (Files{{"bin/app", "installed"}})) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("outside")) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("outside2")) << row.name;
    // Neither the finished package nor its .part download may remain.
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/package-4.zip")) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/package-4.zip.part")) << row.name;
  }
}

TEST(DownloadPackage, WithoutAServerUrlTellsThePersonAndFetchesNothing) {
  PackageFixture fixture;
  // A manifest without a url key leaves the download prefix empty.
  fixture.tree.File("server/manifest.txt", "pack_ver:4\n");
  const ManifestCheck check = fixture.CheckedManifest();
  // The call fails with one notice to the sink, never starts the package step and sends no request
  // for the package.
  EXPECT_FALSE(DownloadPackage(fixture.Env(), fixture.Layout(), check, FilePlan{}));
  ASSERT_EQ(fixture.sink.notices.size(), 1u);
  EXPECT_TRUE(fixture.sink.Events(Step::kPackage, StepState::kStarted).empty());
  EXPECT_EQ(fixture.server.Count("/files/package-4.zip"), 0);
}

TEST(ProgressReporter, CountsBeyond4GiBArriveWhole) {
  testing::RecordingSink sink;
  ProgressReporter progress(&sink);
  // Five GiB is above 2^32, so a 32-bit count anywhere on the way would wrap.
  const uint64_t fiveGiB = uint64_t{5} << 30;
  progress.SetRunTotal(fiveGiB + 20);
  ProgressEvent step;
  step.step = Step::kPackage;
  step.name = "p";
  progress.Begin(step);
  progress.Advance(fiveGiB + 7, fiveGiB + 10);
  // A later total of 0 means no length, and the reporter keeps the total it already knew.
  progress.Advance(fiveGiB + 10, 0);
  progress.End(true);
  const auto running = sink.Events(Step::kPackage, StepState::kRunning);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].stepDone, fiveGiB + 7);
  EXPECT_EQ(running[0].stepTotal, fiveGiB + 10);
  EXPECT_EQ(running[1].stepTotal, fiveGiB + 10) << "a later report without a length keeps the known one";
  EXPECT_EQ(running[1].runTotal, fiveGiB + 20);
  // At the end, runDone equals the bytes the step reported done.
  EXPECT_EQ(sink.Events(Step::kPackage, StepState::kDone).at(0).runDone, fiveGiB + 10);
}

// After a 404 the package step ends as failed, with no done event and no unpack step started.
TEST(DownloadPackage, AFailedDownloadIsNeverFollowedByAnUnpackStep) {
  PackageFixture fixture;
  fixture.server.Handle("/files/package-4.zip", TestServer::Status(404));
  EXPECT_FALSE(fixture.Download());
  EXPECT_EQ(fixture.sink.Events(Step::kPackage, StepState::kFailed).size(), 1u);
  EXPECT_TRUE(fixture.sink.Events(Step::kPackage, StepState::kDone).empty());
  EXPECT_TRUE(fixture.sink.Events(Step::kUnpack, StepState::kStarted).empty());
}

}  // namespace
}  // namespace freshen
