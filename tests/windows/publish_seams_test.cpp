// The publisher's file calls on Windows (tools/publish_files.h), under Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/windows/windows_fixture.h"
#include "tools/publish_files.h"

namespace freshen {
namespace {

using testing::WindowsTempFolder;

// The extensions exe, dll, bat, cmd and com make a file executable in any case of letters
// (App.EXE), even when it is empty (old.com). Without an extension, the ELF magic or a "#!" start
// decides. A three-byte ELF prefix, the bare name "exe" and "notes.exe.txt" stay non-executable.
TEST(PublishFilesWindows, ModesComeFromTheExtensionOrTheFirstBytes) {
  WindowsTempFolder folder;
  struct Row {
    std::string name;
    std::string content;
    bool executable;
  };
  // The literal is split in two because in "\x7fELF" the hex escape would also take E and F as hex
  // digits.
  const std::string elf = std::string("\x7f") + "ELF\x02\x01";
  const std::vector<Row> rows = {
      {"bin/App.EXE", "MZ", true},
      {"lib/helper.dll", "MZ", true},
      {"run.bat", "@echo off", true},
      {"run.cmd", "@echo off", true},
      {"old.com", "", true},
      {"bin/tool", elf, true},
      {"bin/start", "#!/bin/sh\n", true},
      {"readme.txt", "plain text", false},
      {"data.bin", elf.substr(0, 3), false},
      {"exe", "no extension", false},
      {"notes.exe.txt", "text", false},
  };
  // Every file is written before any is examined.
  for (const Row& row : rows) folder.Write(row.name, row.content);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto node = ExamineNode(folder.Root() + row.name);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, NodeKind::kFile);
    // The size is the content's length, 0 for old.com.
    EXPECT_EQ(node->size, row.content.size());
    EXPECT_EQ(node->executable, row.executable);
  }
}

TEST(PublishFilesWindows, AListingGivesNamesPastMaxPathAndNotAscii) {
  WindowsTempFolder folder;
  std::string deep;
  // Six segments of 44 'd', '-', a digit and '/' make 47 × 6 = 282 characters, which is past
  // MAX_PATH whatever the root is.
  for (int i = 0; i < 6; ++i) deep += std::string(44, 'd') + "-" + std::to_string(i) + "/";
  folder.Write(deep + "grüße 日本.txt", "x");
  const auto names = ListFolder(folder.Root() + deep);
  ASSERT_TRUE(names) << names.cause();
  EXPECT_EQ(*names, std::vector<std::string>{"grüße 日本.txt"});
  const auto folderNode = ExamineNode(folder.Root() + deep);
  ASSERT_TRUE(folderNode);
  EXPECT_EQ(folderNode->kind, NodeKind::kFolder);
  EXPECT_TRUE(CanOpen(folder.Root() + deep + "grüße 日本.txt", false));
  // Listing a folder that does not exist fails; it does not give an empty list.
  EXPECT_FALSE(ListFolder(folder.Root() + "absent/"));
}

TEST(PublishFilesWindows, FoldersPastMaxPathAreMadeAndAFileInTheWayRefusesThem) {
  WindowsTempFolder folder;
  std::string deep;
  // Each segment is "données-" (8 characters), 40 'd', '-', a digit and '/': 51 × 6 = 306
  // characters, including a non-ASCII letter.
  for (int i = 0; i < 6; ++i) deep += "données-" + std::string(40, 'd') + "-" + std::to_string(i) + "/";
  ASSERT_TRUE(MakeFolders(folder.Root() + deep));
  // Calling it again over folders that already exist must also succeed.
  ASSERT_TRUE(MakeFolders(folder.Root() + deep)) << "a folder already there is made";
  const auto made = ExamineNode(folder.Root() + deep);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->kind, NodeKind::kFolder);
  folder.Write("taken", "a file");
  // "taken" is a file, so nothing can be made beneath it, and the cause quotes the requested path.
  const Status refused = MakeFolders(folder.Root() + "taken/inner");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.cause().find("taken/inner"), std::string::npos) << refused.cause();
}

// The test runner made install/elsewhere a link to ../outside (FRESHEN_WINDOWS_LINKED_TREE is
// install/): what it leads to is read, relative to the release when it stays inside.
TEST(PublishFilesWindows, ALinkIsPublishedRelativeInsideTheReleaseAndRefusedOutside) {
  const char* linked = std::getenv("FRESHEN_WINDOWS_LINKED_TREE");
  if (!linked) GTEST_SKIP() << "FRESHEN_WINDOWS_LINKED_TREE is not set";
  const std::string install = std::string(linked) + "/";
  // Takes the parent of install: rfind starts at size()-2 to skip the trailing '/'. For
  // "/t/install/" it finds index 2, which gives "/t/".
  const std::string tree = install.substr(0, install.rfind('/', install.size() - 2) + 1);
  const auto node = ExamineNode(install + "elsewhere");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->kind, NodeKind::kLink);

  // Measured from the tree, ../outside stays inside and is returned as written; measured from
  // install itself, it leaves and is refused.
  const auto inside = ReadLinkTarget(install + "elsewhere", tree);
  ASSERT_TRUE(inside) << inside.cause();
  EXPECT_EQ(*inside, "../outside");
  const auto outside = ReadLinkTarget(install + "elsewhere", install);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.cause().find("outside the release"), std::string::npos) << outside.cause();
}

// The inner block ends the lifetimes of first and second, so their destructors release the lock
// before later tries to take it.
TEST(PublishFilesWindows, OnePublisherHoldsTheFolderUntilItLetsGo) {
  WindowsTempFolder folder;
  {
    const PublishLock first(folder.Root());
    ASSERT_TRUE(first.held()) << first.error();
    const PublishLock second(folder.Root());
    EXPECT_FALSE(second.held());
    EXPECT_NE(second.error().find("another freshen-publish is publishing into"), std::string::npos) << second.error();
  }
  const PublishLock later(folder.Root());
  EXPECT_TRUE(later.held()) << later.error();
}

TEST(PublishFilesWindows, KeptVersionsAreHardLinksAndMovesReplace) {
  WindowsTempFolder folder;
  folder.Write("staged", "new");
  folder.Write("target", "old");
  // Writing .keep makes sure the versions folder exists before the link is made inside it.
  folder.Write("versions/.keep", "");
  ASSERT_TRUE(MakeHardLink(folder.Root() + "staged", folder.Root() + "versions/abc"));
  EXPECT_EQ(folder.Read("versions/abc"), "new");
  ASSERT_TRUE(MoveReplacing(folder.Root() + "staged", folder.Root() + "target"));
  EXPECT_EQ(folder.Read("target"), "new");
  EXPECT_EQ(folder.Read("staged"), "<missing>");
  EXPECT_EQ(folder.Read("versions/abc"), "new") << "the link outlives the moved name";
}

}  // namespace
}  // namespace freshen
