#include "services/archive.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "services/sha256.h"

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

namespace freshen {
namespace {

using testing::ArchiveEntry;
using testing::TempTree;
using Kind = ArchiveEntry::Kind;

ExpectedEntry Expect(const std::string& content, uint32_t mode = 0644) {
  return {EntryKind::kFile, Sha256Hex(content), content.size(), false, mode, {}};
}
ExpectedEntry ExpectLink(const std::string& target) { return {EntryKind::kLink, {}, 0, false, 0644, target}; }

// A package beside an installation that holds one file, and a folder outside.
struct HoldFixture {
  TempTree tree;
  HoldFixture() { tree.File("app/keep.txt", "old").File("outside/sentinel", "s"); }
  std::string App() const { return tree.Path("app"); }
  Result<std::vector<HeldEntry>> Unpack(const std::vector<ArchiveEntry>& entries, const ExpectedTree& expected,
                                        bool tar = false) {
    testing::WriteArchive(tree.Path("package"), entries, tar);
    return UnpackIntoHold(tree.Path("package"), App(), expected);
  }
  std::map<std::string, std::string> Installation() const {
    auto files = tree.Snapshot("app");
    std::erase_if(files, [](const auto& file) { return file.first.rfind("app/.freshen-hold/", 0) == 0; });
    return files;
  }
};

const std::vector<ArchiveEntry> kGoodPackage = {
    {"bin/", "", Kind::kFolder},
    {"bin/tool", "#!/bin/sh\n"},
    {"lib/libx.so.1", "elf"},
    {"lib/libx.so", "libx.so.1", Kind::kSymlink},
};
const ExpectedTree kGoodTree = {
    {"bin/tool", Expect("#!/bin/sh\n", 0755)},
    {"lib/libx.so.1", Expect("elf")},
    {"lib/libx.so", ExpectLink("libx.so.1")},
};

TEST(UnpackIntoHold, HoldsVerifiedEntriesWithTheListedModesAndTouchesNoInstalledFile) {
  for (const bool tar : {false, true}) {
    HoldFixture fixture;
    const auto held = fixture.Unpack(kGoodPackage, kGoodTree, tar);
    ASSERT_TRUE(held) << held.cause();
    EXPECT_EQ(fixture.Installation(), (std::map<std::string, std::string>{{"app/keep.txt", "old"}}));
    std::map<std::string, std::string> shown;
    for (const HeldEntry& entry : *held) {
      if (entry.kind == EntryKind::kLink) {
        shown[entry.name] = "-> " + entry.linkTarget;
      } else {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o ", entry.mode);
        shown[entry.name] = mode + fixture.tree.Read("app/.freshen-hold/" + entry.held);
      }
    }
    EXPECT_EQ(shown,
              (std::map<std::string, std::string>{
                  {"bin/tool", "755 #!/bin/sh\n"}, {"lib/libx.so.1", "644 elf"}, {"lib/libx.so", "-> libx.so.1"}}))
        << "tar " << tar;

    // Installed through the transaction: the modes come from the list's index.
    InstallPlan plan;
    for (const HeldEntry& entry : *held) plan.ops.push_back(InstallOpFor(entry));
    const InstallOutcome installed = RunInstallTransaction(fixture.App(), plan);
    ASSERT_TRUE(installed.status) << installed.status.cause();
    struct stat info {};
    ASSERT_EQ(::stat(fixture.tree.Path("app/bin/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(std::filesystem::read_symlink(fixture.tree.Path("app/lib/libx.so")), "libx.so.1");
  }
}

TEST(UnpackIntoHold, RefusesWhatTheListDoesNotSayAndKeepsNothing) {
  struct Row {
    std::string label;
    std::vector<ArchiveEntry> entries;
    ExpectedTree expected;
    std::string causeHas;
    bool tar = false;
  };
  const std::string bomb(1 << 20, '\0');
  const std::vector<Row> rows = {
      {"unlisted entry", {{"a", "a"}, {"extra", "x"}}, {{"a", Expect("a")}}, "does not name it"},
      {"reserved list name", {{"a", "a"}, {"freshen-files.txt", "x"}}, {{"a", Expect("a")}}, "reserved"},
      {"reserved hold folder", {{"a", "a"}, {".freshen-hold/x", "x"}}, {{"a", Expect("a")}}, "reserved"},
      {"bomb", {{"a", bomb}}, {{"a", {EntryKind::kFile, Sha256Hex(bomb), 10, false, 0644, {}}}}, "more than the 10"},
      {"bomb in a tar",
       {{"a", bomb}},
       {{"a", {EntryKind::kFile, Sha256Hex(bomb), 10, false, 0644, {}}}},
       "more than the 10",
       true},
      {"bomb past the largest file",
       {{"a", bomb}},
       {{"a", {EntryKind::kFile, Sha256Hex(bomb), 10, true, 0644, {}}}},
       "more than the 10"},
      {"shorter than listed",
       {{"a", "a"}},
       {{"a", {EntryKind::kFile, Sha256Hex("a"), 2, false, 0644, {}}}},
       "not the 2"},
      {"other content", {{"a", "b"}}, {{"a", Expect("a")}}, "does not match"},
      {"link where a file is listed",
       {{"a", "b", Kind::kSymlink}, {"b", "b"}},
       {{"a", Expect("b")}, {"b", Expect("b")}},
       "a link where"},
      {"file where a link is listed",
       {{"a", "b"}, {"b", "b"}},
       {{"a", ExpectLink("b")}, {"b", Expect("b")}},
       "a file where"},
      {"other link target",
       {{"a", "c", Kind::kSymlink}, {"b", "b"}},
       {{"a", ExpectLink("b")}, {"b", Expect("b")}},
       "link target"},
      {"folder where a file is listed", {{"a/", "", Kind::kFolder}}, {{"a", Expect("a")}}, "a folder where"},
      {"missing entry", {{"a", "a"}}, {{"a", Expect("a")}, {"b", Expect("b")}}, "lacks b"},
      {"twice", {{"a", "a"}, {"a", "a"}}, {{"a", Expect("a")}}, "twice"},
      {"parent folder", {{"../outside/evil", "x"}}, {{"a", Expect("a")}}, "outside"},
      {"absolute", {{"/tmp/freshen-evil", "x"}}, {{"a", Expect("a")}}, "outside"},
      {"hard link",
       {{"a", "a"}, {"h", "a", Kind::kHardlink}},
       {{"a", Expect("a")}, {"h", Expect("a")}},
       "hard link",
       true},
  };
  for (const Row& row : rows) {
    HoldFixture fixture;
    const auto before = fixture.Installation();
    const auto held = fixture.Unpack(row.entries, row.expected, row.tar);
    EXPECT_FALSE(held) << row.label;
    EXPECT_NE(held.cause().find(row.causeHas), std::string::npos) << row.label << ": " << held.cause();
    EXPECT_EQ(fixture.Installation(), before) << row.label;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/unpack")) << row.label;
    EXPECT_EQ(fixture.tree.Snapshot("outside"), (std::map<std::string, std::string>{{"outside/sentinel", "s"}}));
  }
}

TEST(UnpackIntoHold, AListAloneBoundsEachEntryByTheLargestFile) {
  HoldFixture fixture;
  const KeyValueMap list = {{"a", Sha256Hex("aaa")}, {"dir\\b", Sha256Hex("b")}, {"../escape", Sha256Hex("x")}};
  const ExpectedTree expected = ExpectedFromList(list, 3);
  EXPECT_EQ(expected.size(), 2u) << "the escaping name is left out";
  const auto held = fixture.Unpack({{"a", "aaa"}, {"dir/b", "b"}}, expected);
  ASSERT_TRUE(held) << held.cause();
  EXPECT_EQ(held->size(), 2u);
  EXPECT_FALSE(fixture.Unpack({{"a", "aaa"}, {"dir/b", "b"}, {"../escape", "x"}}, expected));
}

// A 1 MiB file system for the installation.
class SmallMount {
 public:
  explicit SmallMount(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(UnpackIntoHold, ABombStopsAtTheListedSizeAndARoomyReleaseFailsBeforeWriting) {
  TempTree tree;
  SmallMount small(tree.Path("small"));
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs: " << small.why();
  const std::string app = tree.Path("small/app");
  tree.File("small/app/keep.txt", "old");

  // 64 MiB of zeros in a small zip: had it been written out, the disk would be full.
  const std::string zeros(64 << 20, '\0');
  testing::WriteArchive(tree.Path("bomb.zip"), {{"big", zeros}});
  const ExpectedTree small_ = {{"big", {EntryKind::kFile, Sha256Hex("x"), 100 << 10, true, 0644, {}}}};
  const auto bombed = UnpackIntoHold(tree.Path("bomb.zip"), app, small_);
  ASSERT_FALSE(bombed);
  EXPECT_NE(bombed.cause().find("more than the"), std::string::npos) << bombed.cause();
  EXPECT_FALSE(tree.Exists("small/app/.freshen-hold/unpack"));

  // Listed larger than the room left: refused before a byte is written.
  const ExpectedTree roomy = {{"big", {EntryKind::kFile, Sha256Hex(zeros), zeros.size(), false, 0644, {}}}};
  const auto refused = UnpackIntoHold(tree.Path("bomb.zip"), app, roomy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.cause().find("not enough space"), std::string::npos) << refused.cause();
  EXPECT_NE(refused.cause().find("needs 64.0 MiB"), std::string::npos) << refused.cause();
  EXPECT_FALSE(tree.Exists("small/app/.freshen-hold/unpack"));
  EXPECT_EQ(tree.Snapshot("small/app"), (std::map<std::string, std::string>{{"small/app/keep.txt", "old"}}));
}

}  // namespace
}  // namespace freshen
