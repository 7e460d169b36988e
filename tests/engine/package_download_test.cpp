#include <gtest/gtest.h>

#include <filesystem>

#include "services/sha256.h"
#include "tests/support/archive_builder.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;
using testing::TestServer;

const Files kRelease = {{"bin/app", "program"}, {"share/readme.txt", "hello"}};

struct PackageFixture : ReleaseFixture {
  PackageFixture() { Publish(kRelease, 4); }
  // Runs the package download alone, after the manifest check.
  Status Download() {
    UpdateContext& context = Context();
    context.SetBaseDir(AppDir());
    context.CheckManifest();
    return context.DownloadPackage(context.manifestFlags().updateVersion);
  }
};

TEST(DownloadPackage, UnpacksPostsTwoStepsAndLeavesNoPackage) {
  PackageFixture fixture;
  ASSERT_TRUE(fixture.Download());
  EXPECT_EQ(fixture.Installed(), kRelease);
  ASSERT_EQ(fixture.sink.packageSteps.size(), 2u);
  EXPECT_EQ(fixture.sink.packageSteps[0].localPath, fixture.AppDir() + ".freshen-hold/package-4.zip");
  EXPECT_EQ(fixture.server.Count("/files/package-4.zip"), 1);
  for (const auto& [name, content] : fixture.tree.Snapshot("app")) {
    EXPECT_EQ(name.find("package"), std::string::npos) << name;
  }
}

TEST(DownloadPackage, ProgressCarriesTheTransferWithAndWithoutALength) {
  for (const bool chunked : {false, true}) {
    PackageFixture fixture;
    if (chunked) {
      fixture.server.Handle("/files/package-4.zip",
                            TestServer::Chunked(fixture.tree.Read("server/files/package-4.zip")));
    }
    ASSERT_TRUE(fixture.Download());
    ASSERT_FALSE(fixture.sink.progress.empty());
    const ProgressReport& last = fixture.sink.progress.back();
    const uint32_t size =
        static_cast<uint32_t>(std::filesystem::file_size(fixture.tree.Path("server/files/package-4.zip")));
    EXPECT_EQ(last.received, size) << "chunked " << chunked;
    EXPECT_EQ(last.total, chunked ? 0u : size) << "chunked " << chunked;
    EXPECT_EQ(last.transfer.expectedSizeKb, static_cast<int32_t>((size + 1023) / 1024));
    EXPECT_EQ(last.transfer.url, fixture.server.Url() + "files/package-4.zip");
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
         testing::WriteArchive(f.tree.Path("server/files/package-4.zip"), {{"bin/app", "evil"}});
       }},
      {"escaping names",
       [](PackageFixture& f) {
         const std::string package = f.tree.Path("server/files/package-4.zip");
         testing::WriteArchive(package, {{"bin/app", "x"}, {"../outside", "x"}, {"a\\..\\..\\outside2", "x"}});
         f.tree.File("server/manifest.txt",
                     "pack_ver:4\nurl:files/\n");  // unsigned hash: the archive itself is refused
       }},
  };
  for (const Row& row : rows) {
    PackageFixture fixture;
    fixture.tree.File("app/bin/app", "installed");
    row.breakIt(fixture);
    EXPECT_FALSE(fixture.Download()) << row.name;
    EXPECT_EQ(fixture.Installed(), (Files{{"bin/app", "installed"}})) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("outside")) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("outside2")) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/package-4.zip")) << row.name;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/package-4.zip.part")) << row.name;
  }
}

TEST(DownloadPackage, WithoutAServerUrlTellsThePersonAndFetchesNothing) {
  PackageFixture fixture;
  fixture.tree.File("server/manifest.txt", "pack_ver:4\n");
  EXPECT_FALSE(fixture.Download());
  ASSERT_EQ(fixture.sink.notices.size(), 1u);
  EXPECT_TRUE(fixture.sink.packageSteps.empty());
  EXPECT_EQ(fixture.server.Count("/files/package-4.zip"), 0);
}

TEST(DownloadToFile, ExpectedSizeIsKeptWhenATransferBringsNone) {
  PackageFixture fixture;
  UpdateContext& context = fixture.Context();
  context.SetBaseDir(fixture.AppDir());
  EXPECT_EQ(context.currentTransfer().expectedSizeKb, 0);
  ASSERT_TRUE(context.DownloadToFile(fixture.tree.Path("one"), fixture.server.Url() + "files/bin/app", 0, "one", ""));
  EXPECT_EQ(context.currentTransfer().expectedSizeKb, 0) << "0 or less leaves it as it was";
  ASSERT_TRUE(context.DownloadToFile(fixture.tree.Path("two"), fixture.server.Url() + "files/bin/app", 77, "two", ""));
  ASSERT_TRUE(
      context.DownloadToFile(fixture.tree.Path("three"), fixture.server.Url() + "files/bin/app", -1, "three", ""));
  EXPECT_EQ(context.currentTransfer().expectedSizeKb, 77);
  EXPECT_EQ(context.currentTransfer().localPath, "three");
}

}  // namespace
}  // namespace freshen
