// Emptying a disposable folder of the installation: what is kept stays, and a
// link inside it or in its place never leads the removal outside.
#include "services/directory_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "services/paths.h"
#include "tests/support/system.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using Files = std::map<std::string, std::string>;
using testing::TempTree;

TEST(DirectoryTask, EmptiesTheFolderButWhatIsKept) {
  TempTree tree;
  tree.File("app/temp/a.txt", "a").File("app/temp/deep/er/b", "b").File("app/temp/.keep", "");
  tree.File("app/temp/manifest.txt", "m").File("app/other/c", "c");
  DirectoryTask(tree.Path("app/"), "temp", {".keep", "manifest.txt"});
  EXPECT_EQ(tree.Snapshot("app"),
            (Files{{"app/temp/.keep", ""}, {"app/temp/manifest.txt", "m"}, {"app/other/c", "c"}}));
  EXPECT_FALSE(tree.Exists("app/temp/deep"));

  DirectoryTask(tree.Path("app/"), "missing", {});  // nothing to do
  EXPECT_FALSE(tree.Exists("app/missing"));
}

// An installation with links planted in and in place of its disposable folders,
// leading to a folder outside. Made here; under Wine, where no link can be made,
// the test runner makes it on the Linux side (FRESHEN_WINDOWS_PLANTED_LINKS) and
// Wine shows the links as reparse points.
std::string PlantedLinks(TempTree& tree) {
  if (const char* made = std::getenv("FRESHEN_WINDOWS_PLANTED_LINKS")) return made;
  tree.File("outside/keep.txt", "outside").File("app/cache/x", "x");
  std::filesystem::create_directory_symlink("../../outside", tree.Path("app/cache/into-outside"));
  std::filesystem::create_directory_symlink("../outside", tree.Path("app/temp"));
  return tree.Root();
}

bool Present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec));
}

TEST(DirectoryTask, LinksAreRemovedAsLinksAndAFolderThatIsALinkIsLeftAlone) {
  TempTree tree;
  const std::string root = PlantedLinks(tree);
  DirectoryTask(root + "app/", "cache", {});
  EXPECT_FALSE(Present(root + "app/cache/x"));
  // Wine refuses to remove a Linux link to a folder at all (Windows removes it as a folder
  // entry); what matters on both is that nothing outside went.
  if (testing::kLinksCanBeMade) {
    EXPECT_FALSE(Present(root + "app/cache/into-outside"));
  }
  EXPECT_TRUE(Present(root + "app/cache"));
  DirectoryTask(root + "app/", "temp", {});
  EXPECT_TRUE(Present(root + "app/temp"));
  EXPECT_EQ(TempTree::ReadFile(root + "outside/keep.txt"), "outside");
}

}  // namespace
}  // namespace freshen
