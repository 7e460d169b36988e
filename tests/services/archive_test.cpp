#include "services/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/archive_builder.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using testing::ArchiveEntry;
using testing::TempTree;
using Kind = ArchiveEntry::Kind;

// An installation with one file, and a folder beside it that nothing may touch.
struct Fixture {
  TempTree tree;
  Fixture() { tree.File("app/keep.txt", "old").File("outside/sentinel", "s"); }
  std::string App() const { return tree.Path("app") + "/"; }
  Status Unpack(const std::vector<ArchiveEntry>& entries, bool tar = false) {
    testing::WriteArchive(tree.Path("package"), entries, tar);
    return UnpackArchive(tree.Path("package"), App(), tree.Path("app/.scratch"));
  }
};

TEST(UnpackArchive, InstallsFilesIntoNestedFolders) {
  for (const bool tar : {false, true}) {
    Fixture fixture;
    ASSERT_TRUE(fixture.Unpack({{"bin/", "", Kind::kFolder},
                                {"bin/tool", "#!/bin/sh\n"},
                                {"lib/deep/er/data.bin", std::string("\0\1\2", 3)},
                                {"keep.txt", "new"},
                                {"lib\\win\\style.txt", "w"}},
                               tar))
        << "tar " << tar;
    EXPECT_EQ(fixture.tree.Snapshot("app"),
              (std::map<std::string, std::string>{{"app/bin/tool", "#!/bin/sh\n"},
                                                  {"app/keep.txt", "new"},
                                                  {"app/lib/deep/er/data.bin", std::string("\0\1\2", 3)},
                                                  {"app/lib/win/style.txt", "w"}}));
    EXPECT_FALSE(fixture.tree.Exists("app/.scratch"));
  }
}

TEST(UnpackArchive, NonAsciiNamesArriveAsTheirUtf8Bytes) {
  for (const bool flagged : {false, true}) {
    Fixture fixture;
    const std::string name = "données/\xC3\xBC\xE2\x82\xAC.txt";
    testing::WriteArchive(fixture.tree.Path("package"), {{name, "u"}}, false, flagged);
    ASSERT_TRUE(UnpackArchive(fixture.tree.Path("package"), fixture.App(), fixture.tree.Path("app/.scratch")))
        << "flagged " << flagged;
    EXPECT_EQ(fixture.tree.Read("app/" + name), "u") << "flagged " << flagged;
  }
}

TEST(UnpackArchive, LinksInsideTheInstallationAreKept) {
  Fixture fixture;
  ASSERT_TRUE(fixture.Unpack({{"lib/libx.so.1", "elf"}, {"lib/libx.so", "libx.so.1", Kind::kSymlink}}));
  EXPECT_EQ(std::filesystem::read_symlink(fixture.tree.Path("app/lib/libx.so")), "libx.so.1");
}

TEST(UnpackArchive, RefusesEntriesThatLeaveTheInstallationAndWritesNothing) {
  struct Row {
    const char* name;
    std::vector<ArchiveEntry> entries;
    bool tar = false;  // zip cannot carry hard links
  };
  const std::vector<Row> rows = {
      {"parent folder", {{"good.txt", "g"}, {"../outside/evil", "x"}}},
      {"absolute", {{"good.txt", "g"}, {"/tmp/freshen-evil", "x"}}},
      {"backslash parent", {{"good.txt", "g"}, {"a\\..\\..\\outside\\evil", "x"}}},
      {"link out by ..", {{"good.txt", "g"}, {"escape", "../outside", Kind::kSymlink}}},
      {"link to absolute", {{"good.txt", "g"}, {"escape", "/etc", Kind::kSymlink}}},
      {"file through an inside link", {{"dir/", "", Kind::kFolder}, {"l", "dir", Kind::kSymlink}, {"l/x", "x"}}},
      {"hard link", {{"good.txt", "g"}, {"hard", "good.txt", Kind::kHardlink}}, true},
  };
  for (const Row& row : rows) {
    Fixture fixture;
    const auto before = fixture.tree.Snapshot();
    const Status status = fixture.Unpack(row.entries, row.tar);
    EXPECT_FALSE(status) << row.name;
    EXPECT_NE(status.cause().find("refused"), std::string::npos) << row.name << ": " << status.cause();
    auto after = fixture.tree.Snapshot();
    after.erase("package");
    EXPECT_EQ(after, before) << row.name;
    EXPECT_FALSE(std::filesystem::exists("/tmp/freshen-evil")) << row.name;
  }
}

TEST(UnpackArchive, DamagedArchiveInstallsNothing) {
  Fixture fixture;
  std::string noise(200000, '\0');
  uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  testing::WriteArchive(fixture.tree.Path("package"), {{"keep.txt", noise}, {"b.txt", "b"}}, true);
  std::filesystem::resize_file(fixture.tree.Path("package"), 100000);
  EXPECT_FALSE(UnpackArchive(fixture.tree.Path("package"), fixture.App(), fixture.tree.Path("app/.scratch")));
  EXPECT_EQ(fixture.tree.Read("app/keep.txt"), "old");
  EXPECT_FALSE(fixture.tree.Exists("app/b.txt"));
}

TEST(UnpackArchive, MissingArchiveIsAFailure) {
  Fixture fixture;
  EXPECT_FALSE(UnpackArchive(fixture.tree.Path("absent.zip"), fixture.App(), fixture.tree.Path("app/.scratch")));
}

}  // namespace
}  // namespace freshen
