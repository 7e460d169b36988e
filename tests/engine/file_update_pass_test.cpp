#include <gtest/gtest.h>

#include "services/sha256.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;

std::vector<std::string> QueuedNames(const UpdateContext& context) {
  std::vector<std::string> names;
  for (const auto& [name, value] : context.pendingFiles()) names.push_back(name);
  return names;
}

TEST(FileUpdatePass, QueuesChangedEntriesThenMissingOnesEachByName) {
  const Files release = {{"a", "A2"}, {"b", "B2"}, {"c", "C"}, {"d", "D"}, {"e", "E"}, {"A", "upper"}};
  struct Row {
    const char* name;
    std::string installedList;  // "=" stands for the release's own value of that name
    Files present;              // files on disk
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"changed first, then missing",
       "b:old\na:old\nc:=\nd:=\nA:=\n",
       {{"a", "A1"}, {"b", "B1"}, {"c", "C"}, {"A", "upper"}},
       {"a", "b", "e", "d"}},
      {"changed and missing is queued once",
       "a:old\nb:=\nc:=\nd:=\ne:=\nA:=\n",
       {{"b", "B2"}, {"c", "C"}, {"d", "D"}, {"e", "E"}, {"A", "upper"}},
       {"a"}},
      {"names differing in case are different",
       "a:=\nb:=\nc:=\nd:=\ne:=\n",
       {{"a", "A2"}, {"b", "B2"}, {"c", "C"}, {"d", "D"}, {"e", "E"}},
       {"A"}},
      {"all current", "a:=\nb:=\nc:=\nd:=\ne:=\nA:=\n", release, {}},
  };
  for (const Row& row : rows) {
    ReleaseFixture fixture;
    fixture.Publish(release);
    std::string list = row.installedList;
    for (size_t at = list.find(":="); at != std::string::npos; at = list.find(":=")) {
      const size_t start = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
      list.replace(at + 1, 1, Sha256Hex(release.at(list.substr(start, at - start))));
    }
    fixture.tree.File("app/" + std::string(kListFileName), list);
    for (const auto& [name, content] : row.present) fixture.tree.File("app/" + name, content);

    UpdateContext& context = fixture.Context();
    context.SetBaseDir(fixture.AppDir());
    context.CheckManifest();
    std::string newList;
    bool incremental = false;
    ASSERT_TRUE(context.FileUpdatePass(context.baseDir(), newList, incremental)) << row.name;
    EXPECT_EQ(QueuedNames(context), row.expected) << row.name;
    EXPECT_TRUE(incremental) << row.name;
    EXPECT_EQ(newList, context.StagingDirectory() + kListFileName) << row.name;
  }
}

TEST(FileUpdatePass, WithoutAnInstalledListEveryFileIsQueuedAndIncrementalIsImpossible) {
  ReleaseFixture fixture;
  fixture.Publish({{"x", "1"}, {"y", "2"}});
  UpdateContext& context = fixture.Context();
  context.SetBaseDir(fixture.AppDir());
  context.CheckManifest();
  std::string newList;
  bool incremental = true;
  ASSERT_TRUE(context.FileUpdatePass(context.baseDir(), newList, incremental));
  EXPECT_FALSE(incremental);
  EXPECT_EQ(QueuedNames(context), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fixture.server.Count("/files/files.txt"), 1);
}

TEST(FileUpdatePass, EmptyBaseDirectoryQueuesNothing) {
  ReleaseFixture fixture;
  fixture.Publish({{"x", "1"}});
  UpdateContext& context = fixture.Context();
  context.SetBaseDir(fixture.AppDir());
  context.CheckManifest();
  std::string newList = "unchanged";
  bool incremental = false;
  EXPECT_FALSE(context.FileUpdatePass("", newList, incremental));
  EXPECT_EQ(fixture.server.Count("/files/files.txt"), 1) << "the list is still fetched";
  EXPECT_TRUE(newList.empty());
  EXPECT_FALSE(incremental);
  EXPECT_TRUE(context.pendingFiles().empty());
}

TEST(FileUpdatePass, ListNamingFilesOutsideIsRefusedWhole) {
  for (const std::string bad : {"../outside", "/abs", "a\\..\\..\\x", "freshen-files.txt", ".freshen-hold/x"}) {
    ReleaseFixture fixture;
    fixture.Publish({{"good", "g"}});
    fixture.tree.File("server/files/files.txt", "good:" + Sha256Hex("g") + "\n" + bad + ":" + Sha256Hex("x") + "\n");
    fixture.tree.File("server/manifest.txt", "pack_ver:1\nurl:files/\n");  // no list hash: the list itself is hostile
    UpdateContext& context = fixture.Context();
    context.SetBaseDir(fixture.AppDir());
    context.CheckManifest();
    std::string newList;
    bool incremental = false;
    EXPECT_FALSE(context.FileUpdatePass(context.baseDir(), newList, incremental)) << bad;
    EXPECT_TRUE(context.pendingFiles().empty()) << bad;
    EXPECT_TRUE(newList.empty()) << bad;
  }
}

TEST(FileUpdatePass, ListNotMatchingTheManifestHashIsRefused) {
  ReleaseFixture fixture;
  fixture.Publish({{"good", "g"}});
  fixture.tree.File("server/files/files.txt", "good:" + Sha256Hex("evil") + "\n");
  UpdateContext& context = fixture.Context();
  context.SetBaseDir(fixture.AppDir());
  context.CheckManifest();
  std::string newList;
  bool incremental = false;
  const Status status = context.FileUpdatePass(context.baseDir(), newList, incremental);
  EXPECT_FALSE(status);
  EXPECT_NE(status.cause().find("does not match"), std::string::npos) << status.cause();
  EXPECT_TRUE(context.pendingFiles().empty());
}

}  // namespace
}  // namespace freshen
