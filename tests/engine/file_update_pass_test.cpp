/*
 * Tests FileUpdatePass, which works from a manifest check the fixture builds first: it fetches the
 * release's file list, stages it in the installation, and queues the entries to download, compared
 * against the installed list and the files on disk. The tests pin down the queue's order, its
 * case-sensitive names, and when an incremental update is possible. They also check that an empty
 * base directory fails the pass only after the list is fetched. Lists that name paths outside the
 * installation, or whose bytes do not match the manifest's hash, are refused whole.
 */
#include <gtest/gtest.h>

#include "engine/file_update_pass.h"
#include "services/sha256.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::Files;
using testing::ReleaseFixture;
using testing::TempTree;

// Keeps the queue's order, so the comparisons below check the order as well as the names.
std::vector<std::string> QueuedNames(const FilePlan& plan) {
  std::vector<std::string> names;
  for (const ListEntry& entry : plan.pending) names.push_back(entry.name);
  return names;
}

// The pass alone, on the manifest check it builds on.
Result<FilePlan> RunPass(ReleaseFixture& fixture, freshen::Installation installation) {
  // The pass needs a finished manifest check, so the fixture's manifest is checked first and the
  // pass runs on that result.
  const ManifestCheck check = fixture.CheckedManifest();
  return FileUpdatePass(fixture.Env(), installation, check);
}

TEST(FileUpdatePass, QueuesChangedEntriesThenMissingOnesEachByName) {
  // "A" and "a" are distinct entries, used to show that names differing only in case are queued
  // separately.
  const Files release = {{"a", "A2"}, {"b", "B2"}, {"c", "C"}, {"d", "D"}, {"e", "E"}, {"A", "upper"}};
  struct Row {
    const char* name;
    std::string installedList;  // "=" stands for the release's own value of that name
    Files present;              // files on disk
    std::vector<std::string> expected;
  };
  // In the first row a and b have old hashes and e is absent from the installed list, so they come
  // first in name order; d is listed as current but absent from disk, so it follows.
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
    // Each ":=" becomes ":" plus the hash of that line's name in the release; e.g. "c:=" turns
    // into "c:" followed by Sha256Hex("C"). The name runs from just after the previous newline, or
    // from 0 on the first line, up to the colon.
    for (size_t at = list.find(":="); at != std::string::npos; at = list.find(":=")) {
      const size_t start = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
      list.replace(at + 1, 1, Sha256Hex(release.at(list.substr(start, at - start))));
    }
    fixture.tree.File("app/" + std::string(kListFileName), list);
    for (const auto& [name, content] : row.present) fixture.tree.File("app/" + name, content);

    const auto plan = RunPass(fixture, fixture.Layout());
    ASSERT_TRUE(plan) << row.name << ": " << plan.cause();
    EXPECT_EQ(QueuedNames(*plan), row.expected) << row.name;
    EXPECT_TRUE(plan->incrementalPossible) << row.name;
    // The pass stages the list it fetched, so the staged copy must equal the server's list byte
    // for byte.
    EXPECT_EQ(TempTree::ReadFile(fixture.Layout().StagedListPath()), fixture.tree.Read("server/files/files.txt"))
        << row.name;
  }
}

TEST(FileUpdatePass, WithoutAnInstalledListEveryFileIsQueuedAndIncrementalIsImpossible) {
  ReleaseFixture fixture;
  fixture.Publish({{"x", "1"}, {"y", "2"}});
  const auto plan = RunPass(fixture, fixture.Layout());
  ASSERT_TRUE(plan) << plan.cause();
  EXPECT_FALSE(plan->incrementalPossible);
  EXPECT_EQ(QueuedNames(*plan), (std::vector<std::string>{"x", "y"}));
  // With no installed list there is nothing to compare against, so every entry is queued; the list
  // is still fetched exactly once.
  EXPECT_EQ(fixture.server.Count("/files/files.txt"), 1);
}

TEST(FileUpdatePass, EmptyBaseDirectoryQueuesNothing) {
  ReleaseFixture fixture;
  fixture.Publish({{"x", "1"}});
  freshen::Installation nowhere = fixture.Layout();
  nowhere.baseDir.clear();
  // An empty base directory makes the pass return a failure rather than an empty plan.
  EXPECT_FALSE(RunPass(fixture, nowhere));
  EXPECT_EQ(fixture.server.Count("/files/files.txt"), 1) << "the list is still fetched";
}

TEST(FileUpdatePass, ListNamingFilesOutsideIsRefusedWhole) {
  // Covers a parent escape, an absolute path, a backslash escape, the client's own list name and a
  // path in the holding area; the valid "good" entry does not save the list.
  for (const std::string bad : {"../outside", "/abs", "a\\..\\..\\x", "freshen-files.txt", ".freshen-hold/x"}) {
    ReleaseFixture fixture;
    fixture.Publish({{"good", "g"}});
    fixture.tree.File("server/files/files.txt", "good:" + Sha256Hex("g") + "\n" + bad + ":" + Sha256Hex("x") + "\n");
    // Without a list hash in the manifest, the refusal can only come from the name checks, not
    // from a hash mismatch.
    fixture.tree.File("server/manifest.txt", "pack_ver:1\nurl:files/\n");  // no list hash: the list itself is hostile
    EXPECT_FALSE(RunPass(fixture, fixture.Layout())) << bad;
  }
}

TEST(FileUpdatePass, ListNotMatchingTheManifestHashIsRefused) {
  ReleaseFixture fixture;
  fixture.Publish({{"good", "g"}});
  // The manifest was published with the hash of the real list, so this rewritten list no longer
  // matches it.
  fixture.tree.File("server/files/files.txt", "good:" + Sha256Hex("evil") + "\n");
  const auto plan = RunPass(fixture, fixture.Layout());
  EXPECT_FALSE(plan);
  EXPECT_NE(plan.cause().find("does not match"), std::string::npos) << plan.cause();
}

}  // namespace
}  // namespace freshen
