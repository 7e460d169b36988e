#include "engine/current_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "services/release_format.h"
#include "services/sha256.h"
#include "services/stat_cache.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using testing::TempTree;

constexpr char kName[] = "lib/core";

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

int64_t Ns(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Waits until the file system's clock has moved past every time of `path`,
// so that what is written next carries a later time stamp.
void WaitPastTimesOf(const TempTree& tree, const std::string& path) {
  const struct stat file = StatOf(path);
  const int64_t latest = std::max(Ns(file.st_mtim), Ns(file.st_ctim));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    TempTree::WriteFile(tree.Path("clock-probe"), "x");
    if (Ns(StatOf(tree.Path("clock-probe")).st_mtim) > latest) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

bool IsCurrent(const std::string& baseDir, const std::string& listedHash, bool trustCache) {
  StatCache cache(baseDir);
  std::atomic<bool> stop{false};
  CurrentCopyCheck check(baseDir, {{kName, listedHash}}, stop, &cache, trustCache);
  return check.IsCurrent(0);
}

// The cache is made to record a hash the file does not have: where the check
// trusts it, it says so; where it hashes the file, the file is current.
TEST(CurrentCopyCheck, TrustsTheStatCacheOnlyWhileTheFileAndTheCacheAreAsRecorded) {
  struct Row {
    const char* name;
    std::function<void(TempTree&)> afterSave;
    bool trustCache;
    bool trusted;  // the recorded (false) hash was taken
    std::string contentAfter = "core 1";
  };
  const std::vector<Row> rows = {
      {"unchanged", [](TempTree&) {}, true, true},
      {"verify run", [](TempTree&) {}, false, false},
      {"content changed, same size, modification time restored",
       [](TempTree& tree) {
         const std::string path = tree.Path(kName);
         const struct stat before = StatOf(path);
         WaitPastTimesOf(tree, path);
         const int fd = ::open(path.c_str(), O_WRONLY);  // the same inode
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "CORE", 4, 0), 4);
         ::close(fd);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         ASSERT_EQ(StatOf(path).st_size, before.st_size);
         ASSERT_EQ(Ns(StatOf(path).st_mtim), Ns(before.st_mtim));
       },
       true, false, "CORE 1"},
      {"damaged cache",
       [](TempTree& tree) {
         std::string cache = tree.Read(kStatCacheName);
         cache[cache.size() - 3] ^= 1;  // inside the entry's name
         tree.File(kStatCacheName, cache);
       },
       true, false},
      {"cache written within the file's time stamp (racy)",
       [](TempTree& tree) {
         const struct stat file = StatOf(tree.Path(kName));
         const timespec times[2] = {file.st_ctim, file.st_ctim};
         ASSERT_EQ(::utimensat(AT_FDCWD, tree.Path(kStatCacheName).c_str(), times, 0), 0);
       },
       true, false},
  };
  for (const Row& row : rows) {
    TempTree tree;
    tree.File(kName, "core 1");
    WaitPastTimesOf(tree, tree.Path(kName));
    {
      StatCache cache;
      ASSERT_TRUE(cache.Save(tree.Root(), {{kName, Sha256Hex("recorded, not true")}}, {kName})) << row.name;
    }
    row.afterSave(tree);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(tree.Read(kName), row.contentAfter) << row.name;
    EXPECT_EQ(IsCurrent(tree.Root(), Sha256Hex(row.contentAfter), row.trustCache), !row.trusted) << row.name;
  }
}

// What one run hashed, the next takes from the cache.
TEST(CurrentCopyCheck, AHashComputedOnceIsKeptForTheNextRun) {
  TempTree tree;
  tree.File(kName, "core 1");
  const std::string hash = Sha256Hex("core 1");
  {
    StatCache cache(tree.Root());
    std::atomic<bool> stop{false};
    CurrentCopyCheck check(tree.Root(), {{kName, hash}}, stop, &cache);
    ASSERT_TRUE(check.IsCurrent(0));
    WaitPastTimesOf(tree, tree.Path(kName));
    ASSERT_TRUE(cache.Save(tree.Root(), {{kName, hash}, {"gone", hash}}, {}));
  }
  const StatCache next(tree.Root());
  EXPECT_EQ(next.size(), 1u) << "only listed files that were hashed";
  EXPECT_EQ(next.HashOf(kName, FileStamp::Of(StatOf(tree.Path(kName)))), hash);
}

}  // namespace
}  // namespace freshen
