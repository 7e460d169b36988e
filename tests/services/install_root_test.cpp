/*
 * Checks InstallRoot, which acts on names inside an installation folder, along with the free-space
 * helpers and InstallLock. A Fixture builds app/ beside an outside/ folder. A link planted in app/
 * must make each InstallRoot operation either fail with a cause naming a symbolic link or act only
 * on the link itself, and outside/ must stay unchanged either way. Names must be plain relative
 * paths, and Stat and MissingFolders don't follow links. The lock must exclude a second open in
 * the same process and a forked holder, be taken again once released, and refuse a link in place
 * of its file.
 */
#include "services/install_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "services/free_space.h"
#include "services/install_lock.h"
#include "tests/support/temp_tree.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace freshen {
namespace {

using testing::TempTree;

// An installation at app/ and, beside it, a folder nothing may touch.
struct Fixture {
  TempTree tree;
  // a/file is the one file inside. outside/victim and outside/dir are what the planted links point
  // at, and each row checks afterwards that they are untouched.
  Fixture() { tree.File("app/a/file", "inside").File("outside/victim", "keep me").Folder("outside/dir"); }
  std::string App() const { return tree.Path("app"); }
  // Opens a fresh InstallRoot on each call and moves it out of the Result, reporting the cause
  // when opening fails.
  InstallRoot Root() {
    auto root = InstallRoot::Open(App());
    EXPECT_TRUE(root) << root.cause();
    return std::move(*root);
  }
  // Creates the parent folders first so a link can be planted at a nested name such as t/x; the
  // target is stored as given, absolute or relative.
  void Plant(const std::string& name, const std::string& target) {
    fs::create_directories(fs::path(tree.Path("app/" + name)).parent_path());
    fs::create_symlink(target, tree.Path("app/" + name));
  }
  std::map<std::string, std::string> Outside() const { return tree.Snapshot("outside"); }
};

// Reduces the Result of OpenFolder or OpenFile to a bare Status, so every row's operation has one
// signature.
template <typename T>
Status statusOf(const Result<T>& result) {
  return result.status();
}

#ifndef _WIN32  // Wine makes no links; seams_test walks a link made on Linux
TEST(InstallRoot, PlantedLinksMakeEveryOperationFailOrActOnTheLinkItself) {
  struct Row {
    std::string label;
    std::function<void(Fixture&)> plant;
    std::function<Status(const InstallRoot&)> operation;
    bool ok;  // the operation may succeed when it touched the link only
    std::string causeHas;
  };
  // Rows whose link lies on the way to the name must fail with a cause naming a symbolic link.
  // Rows where the link is the last part, and the operation treats it as an entry, succeed. The
  // relative link ../../outside at app/a/up resolves from app/a to the outside folder.
  const std::vector<Row> rows = {
      {"folder on the way, opened", [](Fixture& f) { f.Plant("l", f.tree.Path("outside/dir")); },
       [](const InstallRoot& r) { return statusOf(r.OpenFolder("l/x", true)); }, false, "symbolic link"},
      {"folder on the way, rename into it", [](Fixture& f) { f.Plant("l", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.Rename("a/file", "l/victim"); }, false, "symbolic link"},
      {"folder on the way, rename out of it", [](Fixture& f) { f.Plant("l", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.Rename("l/victim", "a/stolen"); }, false, "symbolic link"},
      {"folder on the way, remove", [](Fixture& f) { f.Plant("l", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.Remove("l/victim"); }, false, "symbolic link"},
      {"folder on the way, remove tree", [](Fixture& f) { f.Plant("l", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.RemoveTree("l/dir"); }, false, "symbolic link"},
      {"folder on the way, set mode", [](Fixture& f) { f.Plant("l", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.SetMode("l/victim", 0777); }, false, "symbolic link"},
      {"relative link on the way", [](Fixture& f) { f.Plant("a/up", "../../outside"); },
       [](const InstallRoot& r) { return statusOf(r.OpenFile("a/up/victim", O_WRONLY | O_TRUNC)); }, false,
       "symbolic link"},
      {"file opened through a leaf link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/victim")); },
       [](const InstallRoot& r) { return statusOf(r.OpenFile("w", O_WRONLY | O_TRUNC)); }, false, "symbolic link"},
      {"file created over a leaf link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/new")); },
       [](const InstallRoot& r) { return statusOf(r.OpenFile("w", O_WRONLY | O_CREAT)); }, false, "symbolic link"},
      {"mode of a leaf link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/victim")); },
       [](const InstallRoot& r) { return r.SetMode("w", 0777); }, false, "symbolic link"},
      {"folder made where a link is", [](Fixture& f) { f.Plant("d", f.tree.Path("outside/dir")); },
       [](const InstallRoot& r) { return r.MakeFolder("d"); }, false, "symbolic link"},
      {"leaf link removed as a link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/victim")); },
       [](const InstallRoot& r) { return r.Remove("w"); }, true, ""},
      {"leaf link renamed as a link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/victim")); },
       [](const InstallRoot& r) { return r.Rename("a/file", "w"); }, true, ""},
      {"leaf link hard-linked as a link", [](Fixture& f) { f.Plant("w", f.tree.Path("outside/victim")); },
       [](const InstallRoot& r) { return r.HardLink("w", "w2"); }, true, ""},
      {"tree holding a link", [](Fixture& f) { f.Plant("t/x", f.tree.Path("outside")); },
       [](const InstallRoot& r) { return r.RemoveTree("t"); }, true, ""},
  };
  for (const Row& row : rows) {
    Fixture fixture;
    row.plant(fixture);
    // The snapshot is taken after planting and before the operation, so any change outside is
    // caught.
    const auto outside = fixture.Outside();
    // Each row gets a new fixture and root, so one row's changes cannot affect another.
    const Status status = row.operation(fixture.Root());
    EXPECT_EQ(status.ok(), row.ok) << row.label << ": " << status.cause();
    EXPECT_NE(status.cause().find(row.causeHas), std::string::npos) << row.label << ": " << status.cause();
    EXPECT_EQ(fixture.Outside(), outside) << row.label;
    EXPECT_TRUE(fs::is_directory(fixture.tree.Path("outside/dir"))) << row.label;
    // outside/new is where the O_CREAT row's link points; that file must never appear.
    EXPECT_FALSE(fixture.tree.Exists("outside/new")) << row.label;
    // SetMode 0777 followed through a link would give the victim others_write, so that bit must
    // stay unset.
    EXPECT_EQ(fs::status(fixture.tree.Path("outside/victim")).permissions() & fs::perms::others_write, fs::perms::none)
        << row.label;
  }
}
#endif

TEST(InstallRoot, RefusesNamesThatAreNotPlain) {
  Fixture fixture;
  const InstallRoot root = fixture.Root();
  // Parent steps, absolute paths, empty and dot parts, backslashes and the empty name must each be
  // refused with a cause saying so.
  for (const std::string name : {"../outside/victim", "/etc/passwd", "a//file", "a/./file", "a\\file", ""}) {
    const Status removed = root.Remove(name);
    EXPECT_FALSE(removed) << name;
    EXPECT_NE(removed.cause().find("not a plain name"), std::string::npos) << name << ": " << removed.cause();
  }
  EXPECT_EQ(fixture.tree.Read("outside/victim"), "keep me");
}

#ifndef _WIN32  // Wine makes no links; seams_test walks a link made on Linux
TEST(InstallRoot, StatAndMissingFoldersDoNotFollowLinks) {
  Fixture fixture;
  // The relative target makes a/link point at a/file; Stat must report kLink rather than the file.
  fixture.Plant("a/link", "file");
  const InstallRoot root = fixture.Root();
  struct Row {
    std::string name;
    NodeType type;
  };
  // A missing folder on the way, as in x/y/z, yields kMissing, while a file on the way is an
  // error.
  for (const Row& row : std::vector<Row>{{"a/file", NodeType::kFile},
                                         {"a", NodeType::kFolder},
                                         {"a/link", NodeType::kLink},
                                         {"a/none", NodeType::kMissing},
                                         {"x/y/z", NodeType::kMissing}}) {
    const auto node = root.Stat(row.name);
    ASSERT_TRUE(node) << row.name << ": " << node.cause();
    EXPECT_EQ(node->type, row.type) << row.name;
  }
  EXPECT_FALSE(root.Stat("a/file/x")) << "a file on the way is no folder";

  // In a/b/c/d the last part is the leaf and a already exists, so the folders to make are a/b and
  // a/b/c, outermost first.
  const auto missing = root.MissingFolders("a/b/c/d");
  ASSERT_TRUE(missing) << missing.cause();
  EXPECT_EQ(*missing, (std::vector<std::string>{"a/b", "a/b/c"}));
  // A link on the way makes this fail rather than being taken for a folder.
  EXPECT_FALSE(root.MissingFolders("a/link/x"));
}
#endif

TEST(FreeSpace, TellsWhatIsNeededAndWhatIsFree) {
  // Equal need and free space passes.
  EXPECT_TRUE(CompareFreeSpace(10, 10, "/x"));
  // 3 << 20 is 3 MiB needed against 1 MiB free; the sizes are shown with one decimal.
  const Status short_ = CompareFreeSpace(3 << 20, 1 << 20, "/x");
  EXPECT_EQ(short_.cause(), "not enough space in /x: needs 3.0 MiB, 1.0 MiB free");
  TempTree tree;
  const auto free = FreeBytes(tree.Root());
  ASSERT_TRUE(free) << free.cause();
  EXPECT_GT(*free, 0u);
  // No filesystem reports UINT64_MAX bytes free, so this check must fail.
  EXPECT_FALSE(CheckFreeSpace(tree.Root(), UINT64_MAX));
  EXPECT_FALSE(FreeBytes(tree.Path("absent")));
  struct Row {
    uint64_t bytes;
    std::string shown;
  };
  // Below 1024 the value is shown in plain bytes, with the singular for 1; 1536 shows as 1.5 KiB
  // and 5 << 30 as 5.0 GiB.
  for (const Row& row : std::vector<Row>{
           {0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1536, "1.5 KiB"}, {5ull << 30, "5.0 GiB"}}) {
    EXPECT_EQ(DescribeBytes(row.bytes), row.shown) << row.bytes;
  }
}

TEST(InstallLock, ASecondRunWaitsThenFailsAndSucceedsOnceTheFirstLetsGo) {
  TempTree tree;
  const std::string app = tree.Path("app");
  auto first = InstallLock::Acquire(app);
  ASSERT_TRUE(first) << first.cause();

  // Two opens in one process conflict too: flock locks belong to the open file.
  const auto second = InstallLock::Acquire(app, std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  // The cause names the holder's pid, here this process's own, and the installation path.
  EXPECT_NE(second.cause().find("another freshen run (pid " + std::to_string(::getpid()) + ") is updating " + app),
            std::string::npos)
      << second.cause();

  // After Release, the same process can take the lock again within the wait.
  first->Release();
  const auto third = InstallLock::Acquire(app, std::chrono::milliseconds(100));
  EXPECT_TRUE(third) << third.cause();
}

#ifndef _WIN32  // a forked holder; seams_test holds the lock from a second handle
TEST(InstallLock, AnotherProcessHoldingTheLockMakesTheRunFailUntilItEnds) {
  TempTree tree;
  const std::string app = tree.Path("app");
  // toParent carries the child's ready byte and toChild the parent's go byte. The parent therefore
  // checks for refusal only after the child has reported holding the lock.
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstallLock::Acquire(app);
    const char ready = lock ? 'y' : 'n';
    [[maybe_unused]] ssize_t io = ::write(toParent[1], &ready, 1);
    char go;
    io = ::read(toChild[0], &go, 1);  // hold until told
    ::_exit(0);
  }
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  const auto refused = InstallLock::Acquire(app, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.cause().find("(pid " + std::to_string(child) + ")"), std::string::npos) << refused.cause();

  // The holder ends while the second run waits: it gets the lock.
  const char go = 'g';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  // The child's exit releases its lock while this Acquire is still waiting, so it succeeds well
  // inside the 30 s.
  const auto taken = InstallLock::Acquire(app, std::chrono::seconds(30));
  EXPECT_TRUE(taken) << taken.cause();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}
#endif

#ifndef _WIN32  // Wine makes no links
TEST(InstallLock, APlantedLinkInPlaceOfTheLockFileIsRefused) {
  TempTree tree;
  tree.File("outside/victim", "keep me").Folder("app");
  // freshen-lock is the name the lock file takes inside app; here a link to outside/victim stands
  // in its place.
  fs::create_symlink(tree.Path("outside/victim"), tree.Path("app/freshen-lock"));
  const auto lock = InstallLock::Acquire(tree.Path("app"), std::chrono::milliseconds(100));
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.cause().find("symbolic link"), std::string::npos) << lock.cause();
  // The victim's unchanged content shows the refused lock neither wrote through the link nor
  // truncated its target.
  EXPECT_EQ(tree.Read("outside/victim"), "keep me");
}
#endif

}  // namespace
}  // namespace freshen
