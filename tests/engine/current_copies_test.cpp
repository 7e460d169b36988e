#include "engine/current_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "services/wide_path.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "services/file_io.h"
#include "services/install_root.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/sha256.h"
#include "services/stat_cache.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using testing::TempTree;

constexpr char kName[] = "lib/core";

// The status of the file at `path`, as the cache records it.
FileStamp StampOf(const std::string& path) {
  const UniqueFd file(OpenPath(path, O_RDONLY));
  EXPECT_TRUE(file.valid()) << path;
  const std::optional<FileStamp> stamp = file.valid() ? FileStamp::OfOpen(file.get()) : std::nullopt;
  EXPECT_TRUE(stamp) << path;
  return stamp.value_or(FileStamp{});
}

// Sets the modification (on Windows: last-write) time of the file at `path`,
// in ns since 1970.
void SetModifiedNs(const std::string& path, int64_t ns) {
#ifdef _WIN32
  HANDLE file =
      ::CreateFileW(LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + 116'444'736'000'000'000);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = ::SetFileTime(file, nullptr, nullptr, &time);
  ::CloseHandle(file);
  ASSERT_TRUE(set) << path;
#else
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

// Writes `bytes` at the start of the file at `path`, in the same file, its size unchanged.
void OverwriteInPlace(const std::string& path, const std::string& bytes) {
  std::fstream file(PathFromUtf8(path), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush()) << path;
}

// Waits until the file system's clock has moved past every time of `path`,
// so that what is written next carries a later time stamp.
void WaitPastTimesOf(const TempTree& tree, const std::string& path) {
  const FileStamp file = StampOf(path);
  const int64_t latest = std::max(file.modifiedNs, file.changedNs);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    TempTree::WriteFile(tree.Path("clock-probe"), "x");
    if (StampOf(tree.Path("clock-probe")).modifiedNs > latest) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

// Changes the file at `path`, then gives it back its modification time: its
// status before and after, whose size and modification time are the same.
std::pair<FileStamp, FileStamp> ChangeKeepingSizeAndTime(const std::string& path, const std::function<void()>& change) {
  const FileStamp before = StampOf(path);
  change();
  SetModifiedNs(path, before.modifiedNs);
  const FileStamp after = StampOf(path);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modifiedNs, before.modifiedNs);
  return {before, after};
}

bool IsCurrent(const std::string& baseDir, const std::string& listedHash, bool trustCache) {
  StatCache cache(baseDir);
  std::atomic<bool> stop{false};
  CurrentCopyCheck check(baseDir, {{kName, listedHash}}, stop, &cache, trustCache);
  return check.IsCurrent(0);
}

// The status tells files apart by their identity, not by size and times
// alone: on Windows by the volume serial number and the file index, which the
// C runtime's stat does not have.
TEST(FileStamp, CarriesTheFilesIdentitySizeAndTimes) {
  TempTree tree;
  tree.File("a", "same").File("b", "same");
  const FileStamp a = StampOf(tree.Path("a"));
  const FileStamp b = StampOf(tree.Path("b"));
  EXPECT_NE(a.device, 0u);
  EXPECT_NE(a.inode, 0u);
  EXPECT_EQ(a.device, b.device);
  EXPECT_NE(a.inode, b.inode);
  EXPECT_EQ(a.size, 4u);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t hour = int64_t{3600} * 1'000'000'000;
  for (const int64_t time : {a.modifiedNs, a.changedNs}) {
    EXPECT_LT(std::abs(time - now), hour) << "a time in ns since 1970, from the system's own clock";
  }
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
  std::vector<Row> rows = {
      {"unchanged", [](TempTree&) {}, true, true},
      {"verify run", [](TempTree&) {}, false, false},
      {"content changed in place, same size, modification time restored",
       [](TempTree& tree) {
         const std::string path = tree.Path(kName);
         const auto [before, after] = ChangeKeepingSizeAndTime(path, [&] {
           WaitPastTimesOf(tree, path);
           OverwriteInPlace(path, "CORE");
         });
         ASSERT_EQ(after.inode, before.inode);
         ASSERT_NE(after.changedNs, before.changedNs) << "only the change time tells";
       },
       true, false, "CORE 1"},
      {"replaced by another file, same size, modification time restored",
       [](TempTree& tree) {
         const std::string path = tree.Path(kName);
         const auto [before, after] = ChangeKeepingSizeAndTime(path, [&] {
           tree.File("replacement", "CORE 1");
           ASSERT_TRUE(RemoveFile(path));
           std::filesystem::rename(PathFromUtf8(tree.Path("replacement")), PathFromUtf8(path));
         });
         ASSERT_EQ(after.device, before.device);
         ASSERT_NE(after.inode, before.inode) << "the file index tells";
       },
       true, false, "CORE 1"},
      {"damaged cache",
       [](TempTree& tree) {
         std::string cache = tree.Read(kStatCacheName);
         cache[cache.size() - 3] ^= 1;  // inside the entry's name
         tree.File(kStatCacheName, cache);
       },
       true, false},
      {"another installation's cache",
       [](TempTree& tree) {
         // The same entries, as if written in another folder: its identity in the header.
         TempTree other;
         StatCache empty;
         ASSERT_TRUE(empty.Save(other.Root(), {}, {}));
         const std::string theirs = other.Read(kStatCacheName);
         const std::string ours = tree.Read(kStatCacheName);
         const auto identity = [](const std::string& header) {
           const size_t start = header.find(' ', header.find(' ') + 1) + 1;
           return header.substr(start, header.find(' ', start) - start);
         };
         const size_t colon = identity(ours).find(':');
         ASSERT_TRUE(colon != std::string::npos && colon > 0 && colon + 1 < identity(ours).size()) << ours;
         ASSERT_NE(identity(ours), identity(theirs));
         std::string moved = ours;
         moved.replace(moved.find(identity(ours)), identity(ours).size(), identity(theirs));
         tree.File(kStatCacheName, moved);
       },
       true, false},
      {"cache written within the file's time stamp (racy)",
       [](TempTree& tree) { SetModifiedNs(tree.Path(kStatCacheName), StampOf(tree.Path(kName)).changedNs); }, true,
       false},
  };
#ifndef _WIN32
  // Only root can give a file away. Under Wine a Windows program cannot either:
  // Wine reports the owner of the Unix file and keeps no owner set from Windows.
  if (::geteuid() == 0) {
    rows.push_back({"cache owned by another user",
                    [](TempTree& tree) { ASSERT_EQ(::chown(tree.Path(kStatCacheName).c_str(), 65534, 65534), 0); },
                    true, false});
  }
#endif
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
  EXPECT_EQ(next.HashOf(kName, StampOf(tree.Path(kName))), hash);
}

}  // namespace
}  // namespace freshen
