/*
 * Tests for the release index. They cover how a manifest names the index by hash and size, and how
 * entries turn into text lines and back. They also cover which lines parsing refuses, how link
 * entries are followed to the files they end at, and how the index is compared with the flat list
 * of names and hashes. The File and Link helpers build entries, and Tree gathers them into a
 * ReleaseIndex keyed by name.
 */
#include "services/release_index.h"

#include <gtest/gtest.h>

#include "services/release_format.h"
#include "services/sha256.h"

namespace freshen {
namespace {

// Two distinct valid sha256 values, for tests that only need hashes which differ.
const std::string kHashA = Sha256Hex("a");
const std::string kHashB = Sha256Hex("b");

// The defaults give a one-byte file with hash kHashA and mode 0644. The two empty braces leave the
// remaining fields at their empty values.
IndexEntry File(const std::string& name, const std::string& hash = kHashA, uint64_t size = 1, uint32_t mode = 0644) {
  return {name, EntryKind::kFile, hash, size, mode, "", {}, {}};
}
// A link has no hash and no size; it is described only by its target text.
IndexEntry Link(const std::string& name, const std::string& target) {
  return {name, EntryKind::kLink, "", 0, 0644, target, {}, {}};
}

// A later entry with the same name replaces the earlier one in the map.
ReleaseIndex Tree(const std::vector<IndexEntry>& entries) {
  ReleaseIndex index;
  for (const IndexEntry& entry : entries) index.entries[entry.name] = entry;
  return index;
}

// A manifest without the index keys gives an empty hash and an unset size, so a caller can tell
// that it names no index.
TEST(ReleaseIndex, TheManifestNamesItByHashAndSize) {
  const Manifest manifest = Manifest::FromRecords({{kIndexHashKey, kHashA}, {kIndexSizeKey, "321"}});
  EXPECT_EQ(manifest.indexHash, kHashA);
  EXPECT_EQ(manifest.indexSize, 321u);
  const Manifest without = Manifest::FromRecords({{kFileListVersionKey, kHashB}});
  EXPECT_TRUE(without.indexHash.empty());
  EXPECT_FALSE(without.indexSize);
}

// A formatted line reads "name:kind key=value ...". Mode is written in octal without the leading
// zero (0755 gives "755"), and a space in a link target becomes %20. Parsing the text must give
// back an index equal to the original.
TEST(ReleaseIndex, FormatsAndParsesBack) {
  const ReleaseIndex index =
      Tree({File("bin/run", kHashA, 123, 0755), File("data/read me.txt", kHashB, 0, 0644),
            Link("lib/libfoo.so.5", "libfoo.so.5.2"), File("lib/libfoo.so.5.2"), Link("odd", "data/read me.txt")});
  const std::string text = FormatReleaseIndex(index);
  EXPECT_NE(text.find("bin/run:file sha256=" + kHashA + " size=123 mode=755\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lib/libfoo.so.5:link target=libfoo.so.5.2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("odd:link target=data/read%20me.txt\n"), std::string::npos) << text;
  const auto parsed = ParseReleaseIndex(text);
  ASSERT_TRUE(parsed) << parsed.cause();
  EXPECT_EQ(*parsed, index);
}

// A file can offer a compressed form and patches from older hashes. PatchFrom finds a patch by its
// old hash and returns null for a hash that no patch starts from.
TEST(ReleaseIndex, OffersOfCheaperFormsRoundTrip) {
  IndexEntry run = File("bin/run", kHashA, 5000, 0755);
  run.compressedSize = 1200;
  run.patches = {{kHashB, 40}, {Sha256Hex("c"), 70}};
  const ReleaseIndex index = Tree({run, File("plain")});
  const std::string text = FormatReleaseIndex(index);
  const auto parsed = ParseReleaseIndex(text);
  ASSERT_TRUE(parsed) << parsed.cause();
  const IndexEntry& back = parsed->entries.at("bin/run");
  EXPECT_EQ(back.compressedSize, 1200u);
  ASSERT_NE(back.PatchFrom(kHashB), nullptr);
  EXPECT_EQ(back.PatchFrom(kHashB)->size, 40u);
  EXPECT_EQ(back.PatchFrom(kHashA), nullptr);
  EXPECT_FALSE(parsed->entries.at("plain").compressedSize);
  // Blob names sit under freshen-delta/ and are built from hashes alone. A patch name holds the
  // new hash and then the old one, and such names count as reserved.
  EXPECT_EQ(CompressedBlobName(kHashA), "freshen-delta/" + kHashA + ".zst");
  EXPECT_EQ(PatchBlobName(kHashB, kHashA), "freshen-delta/" + kHashA + ".from-" + kHashB + ".zst");
  EXPECT_TRUE(IsReservedName(PatchBlobName(kHashB, kHashA)));
}

// Unknown tokens such as "future" or "extra=1", and extra spaces, are skipped. Malformed or
// missing known tokens and unsafe names or targets are refused, with a cause naming the problem.
// Examples: mode=4755 is refused, 044 is refused as unreadable while 0644 is accepted, and a size
// one above the largest 64-bit value is refused.
TEST(ReleaseIndex, UnknownTokensAreSkippedAndMalformedOnesRefused) {
  struct Row {
    std::string line;
    bool ok;
    std::string causeHas;
  };
  // A valid file entry. Other rows append tokens to it, or reuse the part after "a:" under another
  // name.
  const std::string file = "a:file sha256=" + kHashA + " size=1 mode=644";
  const std::vector<Row> rows = {
      {file, true, ""},
      {file + " zst=12 patch=" + kHashB + ",40 future", true, ""},
      {"a:file  sha256=" + kHashA + "   size=1 mode=0644", true, ""},
      {"a:link target=b extra=1\nb:file sha256=" + kHashA + " size=1 mode=644", true, ""},
      {file + " zsize=x", false, "zsize"},
      {file + " patch=" + kHashB, false, "patch"},
      {file + " patch=" + kHashB.substr(1) + ",4", false, "patch"},
      {file + " patch=" + kHashB + ",4 patch=" + kHashB + ",5", false, "two patches"},
      {"a:folder", false, "unknown kind"},
      {"a:", false, "no kind"},
      {"a:file size=1 mode=644", false, "without sha256"},
      {"a:file sha256=" + kHashA + " mode=644", false, "without size"},
      {"a:file sha256=" + kHashA + " size=1", false, "without mode"},
      {"a:file sha256=" + kHashA.substr(1) + " size=1 mode=644", false, "sha256"},
      {"a:file sha256=" + kHashA + " size=-1 mode=644", false, "size"},
      {"a:file sha256=" + kHashA + " size=18446744073709551616 mode=644", false, "size"},
      {"a:file sha256=" + kHashA + " size=1 mode=4755", false, "mode"},
      {"a:file sha256=" + kHashA + " size=1 mode=9", false, "mode"},
      {"a:file sha256=" + kHashA + " size=1 mode=044", false, "unreadable"},
      {"a:link", false, "without target"},
      {"a:link target=/etc/passwd", false, "absolute"},
      {"a:link target=%2Fetc", false, "absolute"},
      {"a:link target=b%0A", false, "control character"},
      {"a:link target=b%", false, "percent-encoded"},
      {"a:link target=dir/", false, "folder"},
      {"a:link target=a%5Cb", false, "\\"},
      {"../a:" + file.substr(2), false, "plain relative"},
      {"a\\b:" + file.substr(2), false, "plain relative"},
      {"freshen-files.txt:" + file.substr(2), false, "reserved"},
      {".freshen-hold/x:" + file.substr(2), false, "reserved"},
      {file + "\na/b:" + file.substr(2), false, "a folder of other entries"},
      {"\n\xEF\xBB\xBF" + file, false, "byte order mark"},
  };
  // Every line gets a trailing newline, as in a file. Accepted rows have an empty causeHas, which
  // find locates at position 0 in any cause, so the second check passes for them.
  for (const Row& row : rows) {
    const auto parsed = ParseReleaseIndex(row.line + "\n");
    EXPECT_EQ(parsed.ok(), row.ok) << row.line << ": " << parsed.cause();
    EXPECT_NE(parsed.cause().find(row.causeHas), std::string::npos) << row.line << ": " << parsed.cause();
  }
}

// Each result maps a link name to the file it finally reaches, after following chains of links and
// applying "." and ".." along the way. A link is refused when it ends at a folder or at nothing,
// loops, passes above the root, uses a file as a folder, or has entries listed below it.
TEST(ResolveLinks, LinksMustEndAtAFileOfTheReleaseWithoutLeavingIt) {
  struct Row {
    std::string label;
    std::vector<IndexEntry> entries;
    std::map<std::string, std::string> expected;  // empty with causeHas set: refused
    std::string causeHas;
  };
  // In "up and down", b/c/l resolves from folder b/c: ".." gives b, a second ".." gives the root,
  // and "a/./x" then gives a/x.
  const std::vector<Row> rows = {
      {"versioned library",
       {File("lib/libfoo.so.5.2"), Link("lib/libfoo.so.5", "libfoo.so.5.2"), Link("lib/libfoo.so", "libfoo.so.5")},
       {{"lib/libfoo.so.5", "lib/libfoo.so.5.2"}, {"lib/libfoo.so", "lib/libfoo.so.5.2"}},
       ""},
      {"up and down", {File("a/x"), Link("b/c/l", "../../a/./x")}, {{"b/c/l", "a/x"}}, ""},
      {"through a linked folder name",
       {File("a/b/x"), Link("a/up", ".."), Link("s", "a/up/a/b/x")},
       {},
       "leads to a folder"},
      // "0s" sorts first, so its own resolution is what refuses it: lexically
      // "a/b/t/.." is "a/b", but t leads to the root and ".." then leaves it.
      {"link on the way leaves the root",
       {File("a/b/f"), Link("a/b/t", "../.."), Link("0s", "a/b/t/..")},
       {},
       "0s -> a/b/t/.. leaves the installation"},
      {"dot-dot past the root", {File("x"), Link("l", "../x")}, {}, "leaves the installation"},
      {"deep dot-dot past the root", {File("a/x"), Link("a/l", "../../a/x")}, {}, "leaves the installation"},
      {"loop", {File("x"), Link("a", "b"), Link("b", "a")}, {}, "a loop"},
      {"self loop", {File("x"), Link("a", "a")}, {}, "a loop"},
      {"dangling", {File("x"), Link("a", "y")}, {}, "does not hold"},
      {"through a missing folder", {File("x"), Link("a", "nothere/../x")}, {}, "does not hold"},
      {"to a folder", {File("d/x"), Link("a", "d")}, {}, "folder"},
      {"to the root", {File("x"), Link("d/a", "..")}, {}, "folder"},
      {"file used as a folder", {File("x"), Link("a", "x/y")}, {}, "as if it were a folder"},
      {"entry below a link", {File("x/y"), Link("l", "x/y"), File("l/z")}, {}, "below the link"},
  };
  for (const Row& row : rows) {
    const auto resolved = ResolveLinks(Tree(row.entries));
    if (row.causeHas.empty()) {
      ASSERT_TRUE(resolved) << row.label << ": " << resolved.cause();
      EXPECT_EQ(*resolved, row.expected) << row.label;
    } else {
      EXPECT_FALSE(resolved) << row.label;
      EXPECT_NE(resolved.cause().find(row.causeHas), std::string::npos) << row.label << ": " << resolved.cause();
    }
  }
}

// A link is compared by the hash of the file it leads to, so lib/libx.so must carry kHashB. Names
// are compared after backslashes become slashes, so "lib\\libx.so.1" next to "lib/libx.so.1" is
// the same name twice. A name found only in the index or only in the list is refused.
TEST(CheckIndexAgainstList, SameNamesAndHashesLinksByWhatTheyLeadTo) {
  const ReleaseIndex index = Tree({File("lib/libx.so.1", kHashB), Link("lib/libx.so", "libx.so.1"), File("run")});
  struct Row {
    std::string label;
    KeyValueMap list;
    std::string causeHas;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"matching", {{"lib/libx.so.1", kHashB}, {"lib/libx.so", kHashB}, {"run", kHashA}}, ""},
      {"backslash names", {{"lib\\libx.so.1", kHashB}, {"lib\\libx.so", kHashB}, {"run", kHashA}}, ""},
      {"file hash differs", {{"lib/libx.so.1", kHashB}, {"lib/libx.so", kHashB}, {"run", kHashB}}, "disagree"},
      {"link hash is not its file's",
       {{"lib/libx.so.1", kHashB}, {"lib/libx.so", kHashA}, {"run", kHashA}},
       "disagree"},
      {"list lacks a name", {{"lib/libx.so.1", kHashB}, {"run", kHashA}}, "file list lacks"},
      {"index lacks a name",
       {{"lib/libx.so.1", kHashB}, {"lib/libx.so", kHashB}, {"run", kHashA}, {"new", kHashA}},
       "index lacks"},
      {"same name twice", {{"lib/libx.so.1", kHashB}, {"lib\\libx.so.1", kHashB}, {"run", kHashA}}, "twice"},
  };
  for (const Row& row : rows) {
    // The status is ok only for rows with an empty causeHas, and the substring check then matches
    // at once.
    const Status checked = CheckIndexAgainstList(index, row.list);
    EXPECT_EQ(checked.ok(), row.causeHas.empty()) << row.label << ": " << checked.cause();
    EXPECT_NE(checked.cause().find(row.causeHas), std::string::npos) << row.label << ": " << checked.cause();
  }
}

}  // namespace
}  // namespace freshen
