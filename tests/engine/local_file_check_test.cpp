#include <gtest/gtest.h>

#include <filesystem>

#include "engine/local_file_check.h"
#include "services/release_format.h"
#include "tests/support/temp_tree.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace freshen {
namespace {

using testing::TempTree;

TEST(FindMissingFiles, ReportsListedFilesThatCannotBeOpened) {
  struct Row {
    const char* name;
    std::optional<std::string> list;  // installed list; nullopt: none
    KeyValueMap expected;
  };
  const std::vector<Row> rows = {
      {"no list", std::nullopt, {}},
      {"all present", "a.txt:1\nsub/b.txt:2\n", {}},
      {"missing in a missing folder", "a.txt:1\nnone/c.txt:v 3\n", {{"none/c.txt", "v 3"}}},
      {"backslash names", "sub\\b.txt:2\nsub\\gone.txt:9\n", {{"sub\\gone.txt", "9"}}},
      {"a folder is not a file", "sub:5\n", {{"sub", "5"}}},
      {"names leaving the folder are ignored", "../a.txt:1\n", {}},
  };
  for (const Row& row : rows) {
    TempTree tree;
    tree.File("a.txt", "a").File("sub/b.txt", "b");
    if (row.list) tree.File(kListFileName, *row.list);
    EXPECT_EQ(FindMissingFiles(tree.Root()), row.expected) << row.name;
  }
}

#ifndef _WIN32  // Windows has no owner and mode bits to read (the listing decides there)
// Listed files whose mode and owner keep this process from reading them count
// as missing, while a folder scan finds them all there. Root reads whatever the
// bits say, so as root the check runs in a child that became an ordinary user.
TEST(FindMissingFiles, AFileThisProcessMayNotReadIsMissingWhateverTheScanShows) {
  constexpr uid_t kOther = 65534;  // nobody
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    mode_t mode;
    bool ownedByOther;  // owner (and group) another user's; only as root
    bool missing;
  };
  const std::vector<Row> rows = {
      {"owner may read", 0400, false, false},
      {"owner may not read, group and others may", 0044, false, true},
      {"write-only", 0200, false, true},
      {"no bits at all", 0000, false, true},
      {"another user's, others may read", 0004, true, false},
      {"another user's, only its owner and group may read", 0440, true, true},
  };
  TempTree tree;
  std::filesystem::permissions(tree.Root(), std::filesystem::perms::all);
  std::string list;
  KeyValueMap expected;
  for (const Row& row : rows) {
    if (row.ownedByOther && !root) continue;
    const std::string name = std::string("sub/") + row.name;
    list += name + ":" + row.name + "\n";
    if (row.missing) expected[name] = row.name;
  }
  list += "link-to-readable:l1\nlink-to-unreadable:l2\n";
  expected["link-to-unreadable"] = "l2";
  tree.File(kListFileName, list);

  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The files are made by the user who checks them, as an installation is.
    const uid_t self = root ? kOther : ::geteuid();
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0)) ::_exit(2);
    for (const Row& row : rows) {
      if (row.ownedByOther && !root) continue;
      const std::string path = tree.Path(std::string("sub/") + row.name);
      tree.File(std::string("sub/") + row.name, "x");
      if (::chown(path.c_str(), row.ownedByOther ? 0 : self, row.ownedByOther ? 0 : kOther) != 0 && root) ::_exit(3);
      ::chmod(path.c_str(), row.mode);
    }
    ::symlink("sub/owner may read", tree.Path("link-to-readable").c_str());
    ::symlink("sub/no bits at all", tree.Path("link-to-unreadable").c_str());
    if (root) {
      ::chown(tree.Path("sub").c_str(), self, kOther);
      ::chown(tree.Path(kListFileName).c_str(), self, kOther);
      if (::setuid(kOther) != 0) ::_exit(4);
    }
    const std::string found = FormatRecords(FindMissingFiles(tree.Root()));
    const bool written = ::write(results[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    ::_exit(written ? 0 : 5);
  }
  ::close(results[1]);
  std::string found;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(results[0], buffer, sizeof buffer)) > 0) found.append(buffer, static_cast<size_t>(got));
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checking child failed: " << status;
  EXPECT_EQ(ParseRecords(found), expected);
}
#endif

}  // namespace
}  // namespace freshen
