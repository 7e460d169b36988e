/*
 * Tests UnpackIntoHold, which extracts a zip or tar package into a hold folder inside the
 * installation. It checks every entry against an ExpectedTree built from a release index
 * (ExpectedFromIndex) or from a plain hash list bounded by a largest size (ExpectedFromList). A
 * refused or damaged package must leave the installation, the folder outside it and the hold's
 * unpack folder as they were. Successful holds are then installed through InstallOpFor and
 * RunInstallTransaction, and the files, modes and links on disk are compared with the release.
 */
#include "services/archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "services/release_index.h"
#include "services/sha256.h"

#include "tests/support/archive_builder.h"
#include "tests/support/noise.h"
#include "tests/support/system.h"
#include "tests/support/temp_tree.h"

#ifndef _WIN32
#include "tests/support/small_mount.h"
#endif

namespace freshen {
namespace {

using testing::ArchiveEntry;
using testing::kLinksCanBeMade;
using testing::kModesApply;
using testing::TempTree;

#ifdef _WIN32
// Selects a tar name that libarchive on Windows can store.
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif
using Kind = ArchiveEntry::Kind;

// Expect builds an expected file entry from its content: hash, size and mode, with no link target.
ExpectedEntry Expect(const std::string& content, uint32_t mode = 0644) {
  return {EntryKind::kFile, Sha256Hex(content), content.size(), false, mode, {}};
}
// A link carries no hash or size, only its target.
ExpectedEntry ExpectLink(const std::string& target) { return {EntryKind::kLink, {}, 0, false, 0644, target}; }

// A release as a test states it: name -> content, or "-> target" for a link.
using Release = std::map<std::string, std::string>;

// For example, "-> libx.so.1" gives "libx.so.1"; any value without the prefix is file content.
std::optional<std::string> LinkTargetIn(const std::string& value) {
  if (value.rfind("-> ", 0) != 0) return std::nullopt;
  return value.substr(3);
}

// The index a publisher writes for `release`, its files mode 0644.
ReleaseIndex IndexOf(const Release& release) {
  ReleaseIndex index;
  for (const auto& [name, value] : release) {
    // operator[] creates the entry under its name, and the name is stored in the entry as well.
    IndexEntry& entry = index.entries[name];
    entry.name = name;
    if (const auto target = LinkTargetIn(value)) {
      entry.kind = EntryKind::kLink;
      entry.linkTarget = *target;
    } else {
      entry.sha256 = Sha256Hex(value);
      entry.size = value.size();
    }
  }
  return index;
}

// The list of a release without an index, which names links as files too.
KeyValueMap ListOf(const Release& release) {
  KeyValueMap list;
  // A link value such as "-> a" is hashed as if it were file content.
  for (const auto& [name, content] : release) list[name] = Sha256Hex(content);
  return list;
}

// A package beside an installation that holds one file, and a folder outside.
struct HoldFixture {
  TempTree tree;
  HoldFixture() { tree.File("app/keep.txt", "old").File("outside/sentinel", "s"); }
  std::string App() const { return tree.Path("app"); }
  Result<std::vector<HeldEntry>> Unpack(const std::vector<ArchiveEntry>& entries, const ExpectedTree& expected,
                                        bool tar = false, bool utf8Flag = false) {
    testing::WriteArchive(tree.Path("package"), entries, tar, utf8Flag);
    return UnpackIntoHold(tree.Path("package"), App(), expected);
  }
  std::map<std::string, std::string> Installation() const {
    auto files = tree.Snapshot("app");
    // Files in the hold folder are left out, so this shows only installed files; leftovers in the
    // hold are checked separately.
    std::erase_if(files, [](const auto& file) { return file.first.rfind("app/.freshen-hold/", 0) == 0; });
    return files;
  }
};

// The folder entry has no counterpart in kGoodTree, so folder entries need no listing.
const std::vector<ArchiveEntry> kGoodPackage = {
    {"bin/", "", Kind::kFolder},
    {"bin/tool", "#!/bin/sh\n"},
    {"lib/libx.so.1", "elf"},
    {"lib/libx.so", "libx.so.1", Kind::kSymlink},
};
// bin/tool is expected at 0755, and the check below requires the held entry to carry exactly that
// listed mode.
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
    // Holding installs nothing: only the original keep.txt is there.
    EXPECT_EQ(fixture.Installation(), (std::map<std::string, std::string>{{"app/keep.txt", "old"}}));
    std::map<std::string, std::string> shown;
    for (const HeldEntry& entry : *held) {
      if (entry.kind == EntryKind::kLink) {
        shown[entry.name] = "-> " + entry.linkTarget;
      } else {
        char mode[8];
        // Mode 0755 prints as "755 ", which fits the 8-byte buffer.
        std::snprintf(mode, sizeof mode, "%03o ", entry.mode);
        // `held` is the entry's name inside the hold folder, which need not be its release name.
        shown[entry.name] = mode + fixture.tree.Read("app/.freshen-hold/" + entry.held);
      }
    }
    EXPECT_EQ(shown,
              (std::map<std::string, std::string>{
                  {"bin/tool", "755 #!/bin/sh\n"}, {"lib/libx.so.1", "644 elf"}, {"lib/libx.so", "-> libx.so.1"}}))
        << "tar " << tar;

    // Installed through the transaction: the modes come from the list's index.
    InstallPlan plan;
    for (const HeldEntry& entry : *held) {
      // Where links cannot be made, links are left out of the plan, and the link check below is
      // skipped too.
      if (entry.kind == EntryKind::kLink && !kLinksCanBeMade) continue;
      plan.ops.push_back(InstallOpFor(entry));
    }
    const InstallOutcome installed = RunInstallTransaction(fixture.App(), plan);
    ASSERT_TRUE(installed.status) << installed.status.cause();
    EXPECT_EQ(fixture.tree.Read("app/bin/tool"), "#!/bin/sh\n");
    if (kModesApply) {
      const auto perms = std::filesystem::status(fixture.tree.Path("app/bin/tool")).permissions();
      EXPECT_EQ(perms & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0755));
    }
    if (kLinksCanBeMade) {
      EXPECT_EQ(std::filesystem::read_symlink(fixture.tree.Path("app/lib/libx.so")), "libx.so.1");
    }
  }
}

TEST(UnpackIntoHold, NestedNonAsciiAndLinkedNamesAreHeldAndInstalledAsListed) {
  struct Row {
    std::string label;
    std::vector<ArchiveEntry> entries;
    Release release;
    bool tar = false;
    bool utf8Flag = false;  // zip only
  };
  const std::string binary("\0\1\2", 3);
  // The backslash name is expected as "lib/win/style.txt", so the unpacker takes a backslash as a
  // folder separator.
  const std::vector<ArchiveEntry> nested = {{"bin/", "", Kind::kFolder},
                                            {"bin/tool", "#!/bin/sh\n"},
                                            {"lib/deep/er/data.bin", binary},
                                            {"keep.txt", "new"},
                                            {"lib\\win\\style.txt", "w"}};
  const Release nestedRelease = {
      {"bin/tool", "#!/bin/sh\n"}, {"keep.txt", "new"}, {"lib/deep/er/data.bin", binary}, {"lib/win/style.txt", "w"}};
  const std::string utf8Name = "données/\xC3\xBC\xE2\x82\xAC.txt";
  std::vector<Row> rows = {
      {"nested folders in a zip", nested, nestedRelease},
      {"nested folders in a tar", nested, nestedRelease, true},
      {"UTF-8 name in a zip that does not mark it", {{utf8Name, "u"}}, {{utf8Name, "u"}}},
      {"UTF-8 name in a zip that marks it", {{utf8Name, "u"}}, {{utf8Name, "u"}}, false, true},
  };
  // On Windows libarchive 3.6 writes a tar entry only when its name fits the C locale there:
  // characters up to U+00FF.
  const std::string tarName = kOnWindows ? "données/grüße.txt" : utf8Name;
  rows.push_back({"UTF-8 name in a tar", {{tarName, "u"}}, {{tarName, "u"}}, true});
  // The link row is added only where the system can make links.
  if (kLinksCanBeMade) {
    rows.push_back({"links within the installation",
                    {{"lib/libx.so.1", "elf"},
                     {"lib/libx.so", "libx.so.1", Kind::kSymlink},
                     {"bin/libx", "../lib/libx.so", Kind::kSymlink}},
                    {{"lib/libx.so.1", "elf"}, {"lib/libx.so", "-> libx.so.1"}, {"bin/libx", "-> ../lib/libx.so"}}});
  }
  for (const Row& row : rows) {
    HoldFixture fixture;
    const ReleaseIndex index = IndexOf(row.release);
    // ResolveLinks maps each link to the file it finally reaches: bin/libx leads through
    // lib/libx.so to lib/libx.so.1.
    const auto resolved = ResolveLinks(index);
    ASSERT_TRUE(resolved) << row.label << ": " << resolved.cause();
    const auto held = fixture.Unpack(row.entries, ExpectedFromIndex(index), row.tar, row.utf8Flag);
    ASSERT_TRUE(held) << row.label << ": " << held.cause();

    Release shown;
    InstallPlan plan;
    for (const HeldEntry& entry : *held) {
      shown[entry.name] = entry.kind == EntryKind::kLink ? "-> " + entry.linkTarget
                                                         : fixture.tree.Read("app/.freshen-hold/" + entry.held);
      plan.ops.push_back(InstallOpFor(entry));
    }
    EXPECT_EQ(shown, row.release) << row.label;

    const InstallOutcome installed = RunInstallTransaction(fixture.App(), plan);
    ASSERT_TRUE(installed.status) << row.label << ": " << installed.status.cause();
    // For rows whose release has keep.txt, the loop below overwrites this "old" with "new".
    std::map<std::string, std::string> files = {{"app/keep.txt", "old"}};
    for (const auto& [name, value] : row.release) {
      const auto target = LinkTargetIn(value);
      if (!target) {
        files["app/" + name] = value;
        continue;
      }
      // A copy of the file would read the same: the link itself must be there.
      EXPECT_EQ(std::filesystem::read_symlink(fixture.tree.Path("app/" + name)), *target) << row.label;
      // Reading through the link must give the content of the file the link resolves to.
      EXPECT_EQ(fixture.tree.Read("app/" + name), row.release.at(resolved->at(name))) << row.label << ": " << name;
    }
    EXPECT_EQ(fixture.Installation(), files) << row.label;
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
  // A 1 MiB run of zeros listed at 10 bytes; unpacking must stop at the listed size, not at the
  // archive's claim.
  const std::string bomb(1 << 20, '\0');
  // After a file already held; the list names it too, as a careless publisher's would.
  const auto leaving = [](const std::string& label, const std::string& name) {
    // The largest-file bound of 1 covers "a". The escaping name is dropped from the list, as
    // AListAloneBoundsEachEntryByTheLargestFile shows, so the archive's own entry must be refused.
    // Since "a" is held first, the test also checks that an already held file is cleaned up.
    return Row{label, {{"a", "a"}, {name, "x"}}, ExpectedFromList(ListOf({{"a", "a"}, {name, "x"}}), 1), "outside"};
  };
  // A list cannot name a link, so none is held however it leads.
  const auto linkOutWithAListAlone = [](const std::string& label, const std::string& target) {
    // The list names "escape" as a file, so the archive's link is refused as a link where a file
    // belongs, whatever its target.
    return Row{label + " with a list alone",
               {{"a", "a"}, {"escape", target, Kind::kSymlink}},
               ExpectedFromList(ListOf({{"a", "a"}, {"escape", "s"}}), 1),
               "a link where"};
  };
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
      leaving("parent folder after a held file", "../outside/evil"),
      leaving("parent folder through \\", "a\\..\\..\\outside\\evil"),
      leaving("absolute after a held file", "/tmp/freshen-evil"),
      leaving("absolute through \\", "\\tmp\\freshen-evil"),
      leaving("drive letter", "C:\\freshen-evil"),
      linkOutWithAListAlone("link out by ..", "../outside"),
      linkOutWithAListAlone("absolute link", "/etc"),
      {"file through a link with a list alone",
       {{"dir/", "", Kind::kFolder}, {"l", "dir", Kind::kSymlink}, {"l/x", "x"}},
       ExpectedFromList(ListOf({{"l", "x"}, {"l/x", "x"}}), 1),
       "a link where"},
      {"link out where the index names a link inside",
       {{"a", "a"}, {"escape", "../outside", Kind::kSymlink}},
       ExpectedFromIndex(IndexOf({{"a", "a"}, {"escape", "-> a"}})),
       "link target"},
  };
  // Every row is refused with its cause. The installation, the outside folder and /tmp must stay
  // untouched, and the unpack folder must be gone.
  for (const Row& row : rows) {
    HoldFixture fixture;
    const auto before = fixture.Installation();
    const auto held = fixture.Unpack(row.entries, row.expected, row.tar);
    EXPECT_FALSE(held) << row.label;
    EXPECT_NE(held.cause().find(row.causeHas), std::string::npos) << row.label << ": " << held.cause();
    EXPECT_EQ(fixture.Installation(), before) << row.label;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/unpack")) << row.label;
    EXPECT_EQ(fixture.tree.Snapshot("outside"), (std::map<std::string, std::string>{{"outside/sentinel", "s"}}));
    EXPECT_FALSE(std::filesystem::exists("/tmp/freshen-evil")) << row.label;
  }
}

TEST(UnpackIntoHold, ADamagedOrMissingPackageHoldsNothing) {
  struct Row {
    std::string label;
    bool tar = false;
    bool write = true;  // false: no package at the path
    std::string causeHas;
  };
  const std::vector<Row> rows = {
      {"zip cut short", false, true, "damaged archive"},
      {"tar cut short", true, true, "damaged archive"},
      {"missing", false, false, "cannot open archive"},
  };
  // Bytes that do not compress, so that the cut falls inside the first file.
  const std::string noise = testing::Noise(200000);
  const Release release = {{"keep.txt", noise}, {"b.txt", "b"}};
  for (const Row& row : rows) {
    HoldFixture fixture;
    if (row.write) {
      testing::WriteArchive(fixture.tree.Path("package"), {{"keep.txt", noise}, {"b.txt", "b"}}, row.tar);
      std::filesystem::resize_file(fixture.tree.Path("package"), 100000);
    }
    const auto held = UnpackIntoHold(fixture.tree.Path("package"), fixture.App(), ExpectedFromIndex(IndexOf(release)));
    ASSERT_FALSE(held) << row.label;
    EXPECT_NE(held.cause().find(row.causeHas), std::string::npos) << row.label << ": " << held.cause();
    // The damaged keep.txt in the package must not replace the installed "old".
    EXPECT_EQ(fixture.Installation(), (std::map<std::string, std::string>{{"app/keep.txt", "old"}})) << row.label;
    EXPECT_FALSE(fixture.tree.Exists("app/.freshen-hold/unpack")) << row.label;
  }
}

TEST(UnpackIntoHold, AListAloneBoundsEachEntryByTheLargestFile) {
  HoldFixture fixture;
  // "dir\\b" is taken as dir/b, while "../escape" leaves the installation and is dropped from the
  // expected tree.
  const KeyValueMap list = {{"a", Sha256Hex("aaa")}, {"dir\\b", Sha256Hex("b")}, {"../escape", Sha256Hex("x")}};
  // 3 is the size of the largest listed file and bounds every entry.
  const ExpectedTree expected = ExpectedFromList(list, 3);
  EXPECT_EQ(expected.size(), 2u) << "the escaping name is left out";
  const auto held = fixture.Unpack({{"a", "aaa"}, {"dir/b", "b"}}, expected);
  ASSERT_TRUE(held) << held.cause();
  EXPECT_EQ(held->size(), 2u);
  // The dropped name is not expected, so an archive that carries it is refused.
  EXPECT_FALSE(fixture.Unpack({{"a", "aaa"}, {"dir/b", "b"}, {"../escape", "x"}}, expected));
}

#ifndef _WIN32  // needs a small file system of its own (a tmpfs)
using testing::SmallMount;

TEST(UnpackIntoHold, ABombStopsAtTheListedSizeAndARoomyReleaseFailsBeforeWriting) {
  TempTree tree;
  SmallMount small(tree.Path("small"));
  // The 1 MiB tmpfs gives a real disk limit; without mount rights the test is skipped.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs: " << small.why();
  const std::string app = tree.Path("small/app");
  tree.File("small/app/keep.txt", "old");

  // 64 MiB of zeros in a small zip: had it been written out, the disk would be full.
  const std::string zeros(64 << 20, '\0');
  testing::WriteArchive(tree.Path("bomb.zip"), {{"big", zeros}});
  // The size bound of 100 KiB fits in the mount, so unpacking must stop at the bound before the
  // disk fills. The listed hash never matches, but the size check refuses first.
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
  // After both refusals only the original file remains.
  EXPECT_EQ(tree.Snapshot("small/app"), (std::map<std::string, std::string>{{"small/app/keep.txt", "old"}}));
}
#endif

}  // namespace
}  // namespace freshen
