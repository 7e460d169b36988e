// The publisher: what it writes into OUT, what it refuses without writing, and
// that a client updates an installation from what it wrote.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "engine/update_context.h"
#include "services/archive.h"
#include "services/install_transaction.h"
#include "services/key_value_file.h"
#include "services/release_index.h"
#include "services/sha256.h"
#include "services/signature.h"
#include "services/utf8_locale.h"
#include "tests/support/program_runner.h"
#include "tests/support/release_fixture.h"
#include "tests/support/temp_tree.h"
#include "tools/publish_options.h"
#include "tools/publisher.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

using testing::Files;
using testing::TempTree;

// Tests the release publisher. Publish runs the same check-then-write sequence as the program. The
// tests compare what lands in OUT (manifest, served file list, release index, zip package and
// copied files) against values recomputed from the source tree. Everything, TreeWithModes and
// PackageEntries flatten a folder or a zip into a name-to-content map, so a single equality also
// catches stray folders, links and wrong modes. Refusal tests first publish a good release, then
// snapshot OUT and require it unchanged after a refused run. The PublishProgram tests run the
// built binary for exit codes, keys and signatures, and let a client update from the published
// output.
const std::string kBinary("bin\0ary\r\nbytes\xff", 16);

// A release with the shapes that matter: folders, a hidden file, an executable,
// binary content, a name that needs encoding in a URL.
void FillRelease(TempTree& tree) {
  // Each File call returns the tree itself, which is what lets the calls chain.
  tree.File("app.txt", "version 1\n")
      .File("bin/run", "#!/bin/sh\necho run\n")
      .File(".hidden", "dot file")
      .File("data/deep/blob.bin", kBinary)
      .File("docs/read me \xc3\xa9.txt", "spaces and accents");
  // perm_options::add keeps the existing read and write bits. Only bin/run gains execute bits,
  // which later tests expect to see as 755 while app.txt stays 644.
  fs::permissions(tree.Path("bin/run"), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

// status starts as Ok, so a default Published reads as success. report is filled only when
// WriteRelease ran.
struct Published {
  Status status = Status::Ok();
  PublishReport report;
};

// What the program does: check everything, then write.
Published Publish(const PublishOptions& options) {
  Published result;
  ReleasePlan plan;
  // CheckRelease fills plan from the options and reports every refusal. Nothing is written during
  // this step.
  result.status = CheckRelease(options, plan);
  // Writing only follows a passing check, so a refused release never touches OUT.
  // RefusedInputsLeaveOutAsItWas depends on this order.
  if (result.status) result.status = WriteRelease(plan, result.report);
  return result;
}

// Only DIR and OUT are set; every other field keeps its PublishOptions default.
// WritesManifestListFilesAndPackage shows those defaults publish under files/ with manifest.txt.
PublishOptions Options(const std::string& from, const std::string& to) {
  PublishOptions options;
  options.from = from;
  options.to = to;
  return options;
}

// Every entry below `folder`: files with their content, folders and links marked,
// so that a comparison also sees an empty folder or a link left behind.
Files Everything(const std::string& folder) {
  Files entries;
  std::error_code ec;
  // A folder that was never made yields an empty map rather than an iterator error. That is what
  // lets a test compare a missing OUT with Files{}.
  if (!fs::exists(folder, ec)) return entries;
  // The iterator does not follow directory links by default, so a link to a folder appears once,
  // as a link.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Not fs::relative: it resolves links, naming a link after what it leads to.
    const std::string name = entry.path().lexically_relative(folder).string();
    // The link check comes first because is_directory and the file read both follow links. A link
    // would otherwise be listed as its target.
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      // The trailing slash keeps a folder key apart from a file of the same name, and its empty
      // content marks it as a folder.
      entries[name + "/"] = "";
    } else {
      // Binary mode keeps line ends and high bytes exactly, as the content of kBinary needs.
      std::ifstream in(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return entries;
}

// A list that cannot be read is recorded as a failure, but the caller still gets an empty map to
// continue with.
KeyValueMap ReadRecords(const std::string& path) {
  auto entries = ReadListFile(path);
  EXPECT_TRUE(entries) << path;
  return entries.value_or(KeyValueMap{});
}

// stat follows links, and only the owner execute bit counts. A failed stat reports false.
bool IsExecutable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

TEST(Publish, WritesManifestListFilesAndPackage) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("site");  // made by the publisher

  const Published published = Publish(Options(source.Root(), out));
  ASSERT_TRUE(published.status) << published.status.cause();

  const std::string served = out + "/files/";
  const std::string listText = target.Read("site/files/files.txt");
  const std::string indexText = target.Read("site/files/index.txt");
  const std::string packagePath = served + "package-1.zip";
  const uintmax_t packageBytes = fs::file_size(packagePath);
  KeyValueMap manifest = ReadRecords(out + "/manifest.txt");
  const int64_t expires = LongNumberOf(manifest[kExpiresKey]);
  // The publisher sets expiry one year after its own clock reading, and this reading is taken
  // later. Example: published at t, expires is t+31536000, which is at most inAYear. It stays
  // above inAYear-600 as long as under ten minutes passed in between.
  const int64_t inAYear = std::time(nullptr) + 365 * 24 * 3600;
  EXPECT_LE(expires, inAYear);
  EXPECT_GT(expires, inAYear - 600);
  // Expiry and sequence depend on the clock, so they are range-checked and then removed. The
  // remaining keys must match exactly.
  manifest.erase(kExpiresKey);
  // A first release's sequence is at least its publish time in seconds, recovered here as expires
  // minus a year.
  EXPECT_GE(LongNumberOf(manifest[kSequenceKey]), expires - 365 * 24 * 3600) << "a first release starts at the clock";
  manifest.erase(kSequenceKey);
  // The largest source file's byte count is what kMaxFileSizeKey must carry.
  uintmax_t largest = 0;
  for (const auto& [name, content] : source.Snapshot()) largest = std::max<uintmax_t>(largest, content.size());
  // Update size is the package size in KiB rounded up. For example, 1025 bytes gives
  // (1025+1023)/1024 = 2, and exactly 1024 bytes gives 1.
  const KeyValueMap expectedManifest{
      {kUpdateVersionKey, "1"},
      {kUpdateSizeKey, std::to_string((packageBytes + 1023) / 1024)},
      {kPackageHashKey, HashFile(packagePath).value_or("")},
      {kPackageSizeKey, std::to_string(packageBytes)},
      {kFileListVersionKey, Sha256Hex(listText)},
      {kListSizeKey, std::to_string(listText.size())},
      {kMaxFileSizeKey, std::to_string(largest)},
      {kServerKey, "files/"},
      {kIndexHashKey, Sha256Hex(indexText)},
      {kIndexSizeKey, std::to_string(indexText.size())},
  };
  // Comparing the whole map means any extra or missing manifest key fails the test, not just a
  // wrong value.
  EXPECT_EQ(manifest, expectedManifest);
  EXPECT_FALSE(fs::exists(out + "/manifest.txt.sig")) << "unsigned without --sign-key";

  KeyValueMap expectedList;
  // The served list must be byte-equal to these records, each name mapped to the SHA-256 of its
  // content.
  for (const auto& [name, content] : source.Snapshot()) expectedList[name] = Sha256Hex(content);
  EXPECT_EQ(listText, FormatRecords(expectedList));  // sorted, LF, name:sha256

  // Snapshot keys are paths from the target root, hence the site/files/ prefix on the expected
  // names.
  Files copied = target.Snapshot("site/files");
  Files expectedCopies;
  for (const auto& [name, content] : source.Snapshot()) expectedCopies["site/files/" + name] = content;
  expectedCopies["site/files/files.txt"] = listText;
  expectedCopies["site/files/index.txt"] = indexText;
  // The package and delta folder are checked elsewhere. Apart from them, the served folder must
  // hold exactly the source copies plus files.txt and index.txt.
  copied.erase("site/files/package-1.zip");
  std::erase_if(copied, [](const auto& entry) { return entry.first.starts_with("site/files/freshen-delta/"); });
  EXPECT_EQ(copied, expectedCopies);
  // Copies keep the execute bit, so a client fetching bin/run by name can see it is a program.
  EXPECT_TRUE(IsExecutable(served + "bin/run"));
  EXPECT_FALSE(IsExecutable(served + "app.txt"));

  // Nothing of the staging is left beside the release.
  EXPECT_EQ(Everything(out).count("manifest.txt"), 1u);
  // Any name containing .freshen-publish is leftover staging from the write.
  for (const auto& [name, content] : Everything(out))
    EXPECT_EQ(name.find(".freshen-publish"), std::string::npos) << name;

  // The report's counts must agree with what was actually written.
  EXPECT_EQ(published.report.fileCount, expectedList.size());
  EXPECT_EQ(published.report.packageVersion, 1);
  EXPECT_EQ(published.report.packageBytes, packageBytes);
}

// Every entry below `folder` but the client's own, with modes and link targets.
Files TreeWithModes(const std::string& folder) {
  Files entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // Not fs::relative: it resolves links, naming a link after what it leads to.
    const std::string name = it->path().lexically_relative(folder).string();
    // IsReservedName marks the client's own entries. disable_recursion_pending skips a reserved
    // folder's contents along with the folder itself.
    if (IsReservedName(name)) {
      it.disable_recursion_pending();
      continue;
    }
    // lstat reports a link as a link instead of what it leads to. The zeroed info leaves a failed
    // call looking like a regular file.
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    if (S_ISLNK(info.st_mode)) {
      entries[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      entries[name + "/"] = "";
    } else {
      // Any execute bit gives "755 " and none gives "644 ", so modes fall into two classes. For
      // example, 0744 shows as 755 and 0600 as 644.
      entries[name] = ((info.st_mode & 0111) ? "755 " : "644 ") + TempTree::ReadFile(it->path());
    }
  }
  return entries;
}

std::string ReaderError(archive* reader) {
  // archive_error_string returns null when libarchive holds no message, and constructing a
  // std::string from null is undefined.
  const char* text = archive_error_string(reader);
  return text ? text : "no error text";
}

// Every entry of the zip at `path` as TreeWithModes shows a tree, but with the
// exact mode each file carries. Read with libarchive alone: a client takes modes
// and kinds from the index, so only this sees what the package itself says, as
// anyone unpacking it by hand gets it.
Files PackageEntries(const std::string& path) {
  const Utf8ThreadLocale utf8;  // the publisher marks names as UTF-8
  Files entries;
  // The deleter frees the reader on every return path, including the early failure below.
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  // Only the zip format is enabled, so a package in any other format fails to open.
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << ReaderError(reader.get());
    return entries;
  }
  archive_entry* entry;
  int r;
  // The loop ends on the first non-OK result. The check after it requires that result to be end of
  // archive, so a warning or a damaged entry fails the test.
  while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    switch (archive_entry_filetype(entry)) {
      case AE_IFLNK: entries[name] = std::string("-> ") + archive_entry_symlink(entry); break;
      // Folders get empty content with no trailing slash, unlike TreeWithModes. The caller removes
      // folders from the expected tree, so any folder entry in the zip makes the maps differ.
      case AE_IFDIR: entries[name] = ""; break;
      case AE_IFREG: {
        std::string content;
        char buffer[4096];
        la_ssize_t got;
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) content.append(buffer, got);
        EXPECT_EQ(got, 0) << name << ": " << ReaderError(reader.get());
        // FormatMode turns the stored permission into the same "755"/"644" prefix TreeWithModes
        // writes. The zip must therefore carry one of exactly those modes per file.
        entries[name] = FormatMode(archive_entry_perm(entry)) + " " + content;
        break;
      }
      // Any other kind is recorded with a marker that no source tree entry can match.
      default: entries[name] = "special file";
    }
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << ReaderError(reader.get());
  return entries;
}

TEST(Publish, PackageHoldsExactlyTheReleaseWithModesAndLinks) {
  TempTree source;
  FillRelease(source);
  source.File("lib/libfoo.so.1", "library");
  // A relative link inside the release, which the package must store as a link rather than as a
  // copy.
  fs::create_symlink("libfoo.so.1", source.Path("lib/libfoo.so"));
  TempTree target;
  ASSERT_TRUE(Publish(Options(source.Root(), target.Path("out"))).status);

  const Files package = PackageEntries(target.Path("out/files/package-1.zip"));
  Files expected = TreeWithModes(source.Root());
  std::erase_if(expected, [](const auto& entry) { return entry.first.ends_with("/"); });  // made for their files
  EXPECT_EQ(package, expected);
  // Spot checks that the executable and plain files really carry different modes, not just
  // matching ones.
  EXPECT_EQ(package.at("bin/run").substr(0, 4), "755 ");
  EXPECT_EQ(package.at("app.txt").substr(0, 4), "644 ");
}

TEST(Publish, LinksAndModesArePublishedAndBothRoutesInstallTheSameTree) {
  TempTree source;
  FillRelease(source);
  source.File("lib/libfoo.so.5.2", "library");
  fs::create_symlink("libfoo.so.5.2", source.Path("lib/libfoo.so.5"));
  fs::create_symlink("libfoo.so.5", source.Path("lib/libfoo.so"));
  // This link crosses folders through a chain of other links, which both install routes must
  // reproduce unchanged.
  fs::create_symlink("../lib/libfoo.so", source.Path("bin/libfoo-link"));
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);

  // A client that reads only the list gets the bytes a link leads to, as a file.
  const KeyValueMap list = ReadRecords(out + "/files/files.txt");
  // The list resolves the whole chain. lib/libfoo.so leads to libfoo.so.5, then to libfoo.so.5.2,
  // whose bytes are "library".
  EXPECT_EQ(list.at("lib/libfoo.so"), Sha256Hex("library"));
  EXPECT_EQ(target.Read("out/files/lib/libfoo.so"), "library");
  // The served copy is a regular file holding the final target's bytes.
  EXPECT_FALSE(fs::is_symlink(out + "/files/lib/libfoo.so"));

  const std::string indexText = target.Read("out/files/index.txt");
  const KeyValueMap manifest = ReadRecords(out + "/manifest.txt");
  // The manifest ties the index to its exact bytes through its hash.
  EXPECT_EQ(manifest.at(kIndexHashKey), Sha256Hex(indexText));
  const auto index = ParseReleaseIndex(indexText);
  ASSERT_TRUE(index) << index.cause();
  // Index and list must agree on every name they share.
  EXPECT_TRUE(CheckIndexAgainstList(*index, list)) << CheckIndexAgainstList(*index, list).cause();
  EXPECT_EQ(index->Find("bin/run")->mode, 0755u);
  EXPECT_EQ(index->Find("app.txt")->mode, 0644u);
  EXPECT_EQ(index->Find("lib/libfoo.so")->kind, EntryKind::kLink);
  // The index stores the link target as written, one step of the chain, not the resolved file.
  EXPECT_EQ(index->Find("lib/libfoo.so")->linkTarget, "libfoo.so.5");
  EXPECT_EQ(index->Find("bin/libfoo-link")->linkTarget, "../lib/libfoo.so");

  // The package route: unpacked into the hold against the index, then installed.
  TempTree byPackage;
  // The package is unpacked against what the index expects, so kinds and modes come from the index
  // and not from the zip.
  const auto held = UnpackIntoHold(out + "/files/package-1.zip", byPackage.Path("app"), ExpectedFromIndex(*index));
  ASSERT_TRUE(held) << held.cause();
  InstallPlan packagePlan;
  // Each held entry becomes one install operation.
  for (const HeldEntry& entry : *held) packagePlan.ops.push_back(InstallOpFor(entry));
  ASSERT_TRUE(RunInstallTransaction(byPackage.Path("app"), packagePlan).status);

  // The per-file route: each file fetched by its name and checked against the list.
  TempTree byFile;
  InstallPlan filePlan;
  // Links are placed straight from the index. Files are fetched by name and checked against the
  // list hash.
  for (const auto& [name, entry] : index->entries) {
    if (entry.kind == EntryKind::kLink) {
      filePlan.ops.push_back(InstallOp::PlaceLink(name, entry.linkTarget));
      continue;
    }
    const std::string heldName = Sha256Hex(name);
    const std::string content = target.Read("out/files/" + name);
    ASSERT_EQ(Sha256Hex(content), list.at(name)) << name;
    // The held file is named by the SHA-256 of its release name, the same naming the package
    // route's hold uses.
    byFile.File("app/.freshen-hold/" + heldName, content);
    filePlan.ops.push_back(InstallOp::PlaceFile(name, heldName, entry.mode));
  }
  ASSERT_TRUE(RunInstallTransaction(byFile.Path("app"), filePlan).status);

  // TreeWithModes skips reserved entries, so the hold folder left in each app does not disturb the
  // comparison.
  const Files expected = TreeWithModes(source.Root());
  EXPECT_EQ(TreeWithModes(byPackage.Path("app")), expected);
  EXPECT_EQ(TreeWithModes(byFile.Path("app")), expected);
}

TEST(Publish, AModeChangeAloneChangesTheIndexButNotTheList) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap first = ReadRecords(out + "/manifest.txt");
  // Adding owner execute turns 0644 into 0744. The index then records 0755, the same two-class
  // rule the package follows.
  fs::permissions(source.Path("app.txt"), fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap second = ReadRecords(out + "/manifest.txt");
  // The list covers only names and content hashes, so a mode change alone leaves it unchanged and
  // clients fetch nothing new.
  EXPECT_EQ(second.at(kFileListVersionKey), first.at(kFileListVersionKey)) << "no file needs fetching again";
  EXPECT_NE(second.at(kIndexHashKey), first.at(kIndexHashKey));
  const auto index = ParseReleaseIndex(target.Read("out/files/index.txt"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Find("app.txt")->mode, 0755u);
}

TEST(Publish, RepublishingChangesTheListHashAndKeepsThePackageNumber) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap first = ReadRecords(out + "/manifest.txt");

  source.File("app.txt", "version 2\n");
  // Both a changed file and a removed file must show up in the new list.
  fs::remove(source.Path(".hidden"));
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap second = ReadRecords(out + "/manifest.txt");
  EXPECT_NE(second.at(kFileListVersionKey), first.at(kFileListVersionKey));
  EXPECT_NE(second.at(kPackageHashKey), first.at(kPackageHashKey));
  EXPECT_EQ(second.at(kUpdateVersionKey), "1");
  // Each publish into the same OUT raises the sequence by exactly one from the manifest already
  // there.
  EXPECT_EQ(LongNumberOf(second.at(kSequenceKey)), LongNumberOf(first.at(kSequenceKey)) + 1)
      << "every publish is a newer release";
  EXPECT_EQ(target.Read("out/files/app.txt"), "version 2\n");
  EXPECT_EQ(ReadRecords(out + "/files/files.txt").count(".hidden"), 0u);
  // The served folder keeps files from earlier releases even after the list stops naming them.
  EXPECT_EQ(target.Read("out/files/.hidden"), "dot file");  // earlier releases' files stay

  PublishOptions grown = Options(source.Root(), out);
  // Raising the package number writes a new zip beside the old one.
  grown.packageVersion = 2;
  ASSERT_TRUE(Publish(grown).status);
  const KeyValueMap third = ReadRecords(out + "/manifest.txt");
  EXPECT_EQ(third.at(kUpdateVersionKey), "2");
  // The content is unchanged, so the list hash stays the same across the package number change.
  EXPECT_EQ(third.at(kFileListVersionKey), second.at(kFileListVersionKey));
  EXPECT_TRUE(target.Exists("out/files/package-2.zip"));
  EXPECT_TRUE(target.Exists("out/files/package-1.zip"));

  // Without --package-version the number already published is kept.
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  // Without a package version the publisher reads the number from the existing manifest instead of
  // falling back to 1.
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").at(kUpdateVersionKey), "2");
}

TEST(Publish, ClearCacheIsWrittenOnlyWhenAskedAndFreshEachTime) {
  TempTree source;
  source.File("a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  // The directory task key is absent unless clearCache is set.
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").count(kDirectoryTaskKey), 0u);

  PublishOptions clear = Options(source.Root(), out);
  clear.clearCache = true;
  ASSERT_TRUE(Publish(clear).status);
  const std::string firstMark = ReadRecords(out + "/manifest.txt").at(kDirectoryTaskKey);
  ASSERT_TRUE(Publish(clear).status);
  // Each publish with clearCache writes a new value, so clients see every request as a new one.
  EXPECT_NE(ReadRecords(out + "/manifest.txt").at(kDirectoryTaskKey), firstMark);
}

TEST(Publish, ServerPathAndManifestNameAreUsed) {
  TempTree source;
  source.File("a", "a");
  TempTree target;
  PublishOptions options = Options(source.Root(), target.Path("out"));
  options.serverPath = "releases/stable";
  options.manifestName = "stable.txt";
  ASSERT_TRUE(Publish(options).status);
  // A server path without a trailing slash gets one in the manifest. Files are then written under
  // OUT/releases/stable.
  EXPECT_EQ(ReadRecords(target.Path("out/stable.txt")).at(kServerKey), "releases/stable/");
  EXPECT_EQ(target.Read("out/releases/stable/a"), "a");
  EXPECT_TRUE(target.Exists("out/releases/stable/files.txt"));
  EXPECT_TRUE(target.Exists("out/releases/stable/package-1.zip"));
}

// Each row breaks a good release either through build or through adjust, with the other left as a
// no-op.
struct RefusedRow {
  std::string label;
  std::function<void(TempTree& source)> build;             // adds the bad part to a good release
  std::function<void(PublishOptions&, TempTree&)> adjust;  // or changes the options
  std::string causeHas;
};

TEST(Publish, RefusedInputsLeaveOutAsItWas) {
  // The no-op halves that rows use for whichever side they do not change.
  const auto none = [](PublishOptions&, TempTree&) {};
  const auto noBuild = [](TempTree&) {};
  const std::vector<RefusedRow> rows = {
      {"name with a colon", [](TempTree& t) { t.File("c:d.txt", "x"); }, none, "\":\""},
      {"name with a backslash", [](TempTree& t) { t.File("back\\slash", "x"); }, none, "\"\\\""},
      {"name with a line break", [](TempTree& t) { t.File("two\nlines", "x"); }, none, "two\\nlines"},
      {"folder with a carriage return", [](TempTree& t) { t.File("dir\r/x", "x"); }, none, "dir\\r/"},
      {"name that is not UTF-8", [](TempTree& t) { t.File("latin\xe9", "x"); }, none, "UTF-8"},
      {"reserved list name", [](TempTree& t) { t.File(kListFileName, "x"); }, none, "reserved"},
      {"reserved hold folder", [](TempTree& t) { t.File(".freshen-hold/x", "x"); }, none, "reserved"},
      {"name of the server's list", [](TempTree& t) { t.File("files.txt", "x"); }, none, "file list"},
      {"name of the package", [](TempTree& t) { t.File("package-1.zip", "x"); }, none, "package"},
      {"absolute link", [](TempTree& t) { fs::create_symlink(t.Path("app.txt"), t.Path("link")); }, none,
       "absolute path"},
      {"link leaving DIR", [](TempTree& t) { fs::create_symlink("../outside", t.Path("link")); }, none,
       "leaves the installation"},
      {"link through a link that leaves DIR",
       [](TempTree& t) {
         // a/b/t leads two folders up, to the release root, so a/b/t/.. leaves DIR. Read as text
         // alone, "a/b/t/.." would look like a/b and stay inside.
         fs::create_directories(t.Path("a/b"));
         fs::create_symlink("../..", t.Path("a/b/t"));
         fs::create_symlink("a/b/t/..", t.Path("0s"));
       },
       none, "0s -> a/b/t/.. leaves the installation"},
      {"link loop",
       [](TempTree& t) {
         // Two links that lead to each other never reach a file.
         fs::create_symlink("l2", t.Path("l1"));
         fs::create_symlink("l1", t.Path("l2"));
       },
       none, "loop"},
      {"link to a folder",
       [](TempTree& t) {
         t.File("dir/x", "x");
         // A link to a folder is refused even though the folder is inside the release.
         fs::create_symlink("dir", t.Path("dirlink"));
       },
       none, "folder"},
      {"dangling link", [](TempTree& t) { fs::create_symlink("absent", t.Path("link")); }, none, "does not hold"},
      {"name of the server's index", [](TempTree& t) { t.File("index.txt", "x"); }, none, "index"},
      {"named pipe", [](TempTree& t) { ASSERT_EQ(::mkfifo(t.Path("pipe").c_str(), 0600), 0); }, none, "pipe"},
      {"missing DIR", noBuild, [](PublishOptions& o, TempTree& t) { o.from = t.Path("nowhere"); }, "no such folder"},
      {"DIR is a file", noBuild, [](PublishOptions& o, TempTree& t) { o.from = t.Path("app.txt"); }, "not a folder"},
      {"empty DIR", noBuild,
       [](PublishOptions& o, TempTree& t) {
         // The folder exists but holds no files.
         t.Folder("empty");
         o.from = t.Path("empty");
       },
       "holds no files"},
      {"OUT inside DIR", noBuild, [](PublishOptions& o, TempTree& t) { o.to = t.Path("site"); }, "inside DIR"},
      {"bad server path", noBuild, [](PublishOptions& o, TempTree&) { o.serverPath = "../up/"; }, "--server-path"},
      {"server path with a space", noBuild, [](PublishOptions& o, TempTree&) { o.serverPath = "my files"; },
       "--server-path"},
      {"bad manifest name", noBuild, [](PublishOptions& o, TempTree&) { o.manifestName = "a/b.txt"; },
       "--manifest-name"},
  };
  // Every row gets fresh trees, so one row's leftovers cannot decide another row's result.
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.label);
    TempTree source;
    source.File("app.txt", "good");
    TempTree target;
    const std::string out = target.Path("out");
    // The earlier release gives OUT real content to compare before and after.
    ASSERT_TRUE(Publish(Options(source.Root(), out)).status);  // an earlier release
    const Files before = Everything(out);

    row.build(source);
    PublishOptions options = Options(source.Root(), out);
    // adjust receives the source tree so that options can point at paths inside it.
    row.adjust(options, source);
    const Published published = Publish(options);
    EXPECT_FALSE(published.status);
    EXPECT_NE(published.status.cause().find(row.causeHas), std::string::npos) << published.status.cause();
    // A refused release must leave OUT byte-for-byte as the earlier release left it.
    EXPECT_EQ(Everything(out), before);
    // For the OUT-inside-DIR row, the refused folder must never have been created. For every other
    // row, site was never a target.
    EXPECT_EQ(Everything(source.Path("site")), Files{});
  }
}

// A release for Windows clients: names Windows cannot hold are refused before
// anything is written, each one named; without --for-windows Linux publishes them.
TEST(Publish, ForWindowsRefusesNamesWindowsCannotHold) {
  // Each row adds its names to a good release. Every causeHas part must appear in the one refusal
  // message.
  struct Row {
    std::vector<std::string> names;  // added to a good release
    std::vector<std::string> causeHas;
    bool plainRefuses = false;  // refused without --for-windows too (the file list cannot carry it)
  };
  const std::vector<Row> rows = {
      {{"CON"}, {"\"CON\"", "device name"}},
      {{"logs/nul.txt"}, {"\"logs/nul.txt\"", "\"nul.txt\" is a device name"}},
      {{"aux/inner.txt"}, {"\"aux\" is a device name"}},
      {{"com1.log"}, {"device name"}},
      {{"Lpt9"}, {"device name"}},
      {{"trailing."}, {"\"trailing.\"", "dot or a space"}},
      {{"trailing "}, {"dot or a space"}},
      {{"folder./x"}, {"\"folder.\" ends in a dot"}},
      {{"a<b"}, {"'<'"}},
      {{"a>b"}, {"'>'"}},
      {{"a\"b"}, {"'\"'"}},
      {{"a|b"}, {"'|'"}},
      {{"a?b"}, {"'?'"}},
      {{"a*b"}, {"'*'"}},
      {{"APP.TXT"}, {"\"APP.TXT\" and \"app.txt\"", "differ only in case"}},
      {{"Bin/a", "bin/b"}, {"\"Bin\" and \"bin\"", "differ only in case"}},
      {{"CON", "x?y", "Notes", "NOTES", "notes"},
       {"4 names", "\"CON\"", "\"x?y\"", "\"NOTES\" and \"Notes\"", "\"NOTES\" and \"notes\""}},
      {{"colon:name"}, {"\":\""}, true},
      {{"bell\x07"}, {"control character"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.names.front());
    TempTree source;
    source.File("app.txt", "good");
    TempTree target;
    const std::string out = target.Path("out");
    ASSERT_TRUE(Publish(Options(source.Root(), out)).status);  // an earlier release
    const Files before = Everything(out);
    // The names are added only after the earlier release, so OUT was built without them.
    for (const std::string& name : row.names) source.File(name, "x");

    PublishOptions forWindows = Options(source.Root(), out);
    forWindows.forWindows = true;
    const Published refused = Publish(forWindows);
    EXPECT_FALSE(refused.status);
    for (const std::string& part : row.causeHas) {
      EXPECT_NE(refused.status.cause().find(part), std::string::npos) << refused.status.cause();
    }
    EXPECT_EQ(Everything(out), before);
    // A refused publish into a path that does not exist yet must not create it.
    forWindows.to = target.Path("fresh");
    EXPECT_FALSE(Publish(forWindows).status);
    EXPECT_FALSE(target.Exists("fresh")) << "a refused release makes no OUT";

    const Published plain = Publish(Options(source.Root(), out));
    // A plain publish succeeds unless the row says the name is refused on every platform. Here
    // that means the colon and the control character.
    EXPECT_EQ(!plain.status, row.plainRefuses) << plain.status.cause();
  }
}

TEST(Publish, ForWindowsPublishesNamesWindowsHolds) {
  TempTree source;
  FillRelease(source);
  // Near misses of the refused rows, such as con-tents.txt, CONSOLE and com10, are expected to
  // pass.
  source.File("con-tents.txt", "x").File("CONSOLE", "x").File("com10", "x").File("a.b.c", "x").File(".dot", "x");
  TempTree target;
  PublishCommand command;
  PublishOptions options;
  // The flag goes through argument parsing, so this also checks that --for-windows sets the field.
  ASSERT_TRUE(
      ParsePublishArguments({"--from", source.Root(), "--to", target.Path("out"), "--for-windows"}, command, options));
  ASSERT_TRUE(options.forWindows);
  const Published published = Publish(options);
  ASSERT_TRUE(published.status) << published.status.cause();
  EXPECT_EQ(target.Read("out/files/CONSOLE"), "x");
}

// Parts longer than 255 bytes cannot even be made here, so the rule is checked on names.
TEST(Publish, NamesEveryClientCanMakeAreAccepted) {
  struct Row {
    std::string name;
    std::string problemHas;  // empty: accepted
  };
  // 255 bytes is the longest part accepted, and 256 is refused.
  const std::string part255(255, 'n');
  std::string deep;
  while (deep.size() < 4096) deep += std::string(250, 'd') + "/";
  const std::vector<Row> rows = {
      {part255, ""},
      {"dir/" + part255, ""},
      {std::string(256, 'n'), "longer than 255 bytes"},
      {std::string(256, 'd') + "/x", "longer than 255 bytes"},
      {deep + "x", "longer than 4095 bytes"},
  };
  for (const Row& row : rows) {
    // NameProblem returns an empty string for an acceptable name.
    const std::string problem = NameProblem(row.name);
    EXPECT_EQ(problem.empty(), row.problemHas.empty()) << row.name.size() << ": " << problem;
    // find("") returns 0 on any string, so rows that expect acceptance pass this second check
    // trivially.
    EXPECT_NE(problem.find(row.problemHas), std::string::npos) << row.name.size() << ": " << problem;
  }

  // The longest name a file system allows is published and listed as it is.
  TempTree source;
  source.File(part255, "long");
  TempTree target;
  ASSERT_TRUE(Publish(Options(source.Root(), target.Path("out"))).status);
  EXPECT_EQ(target.Read("out/files/" + part255), "long");
}

TEST(Publish, ListsAndIndexesLargerThanClientsAcceptAreRefused) {
  struct Row {
    std::string label;
    size_t files;
    size_t nameBytes;
    size_t linkTargetBytes;  // 0: plain files
    std::string causeHas;    // empty: accepted
  };
  // A list line is the name, ":", 64 hex digits and a line end.
  const size_t perLine = 200 + 66;
  // Integer division rounds down, so kListSizeCap / perLine lines fit within the cap and one line
  // more goes over it.
  const std::vector<Row> rows = {
      {"list just within the cap", kListSizeCap / perLine, 200, 0, ""},
      {"list one line over the cap", kListSizeCap / perLine + 1, 200, 0, "file list would be"},
      {"index over its cap by long link targets", 6000, 200, 4000, "release index would be"},
  };
  for (const Row& row : rows) {
    std::vector<ReleaseFile> files;
    for (size_t i = 0; i < row.files; ++i) {
      // The index digits lead each name before the padding, which keeps all names distinct. For
      // example, 12 becomes "12" followed by 198 'n'.
      std::string name = std::to_string(i);
      name.resize(row.nameBytes, 'n');
      ReleaseFile file;
      file.name = name;
      if (row.linkTargetBytes > 0) {
        file.link = true;
        // Each 4000-space target takes 12000 bytes once encoded.
        file.linkTarget = std::string(row.linkTargetBytes, ' ');  // three bytes each, percent-encoded
      }
      files.push_back(std::move(file));
    }
    // Sizes are checked on the in-memory list alone, with no files made.
    const Status checked = CheckReleaseSizes(files);
    EXPECT_EQ(checked.ok(), row.causeHas.empty()) << row.label << ": " << checked.cause();
    EXPECT_NE(checked.cause().find(row.causeHas), std::string::npos) << row.label << ": " << checked.cause();
  }
}

TEST(Publish, RefusalMakesNoOutFolder) {
  TempTree source;
  source.File("bad:name", "x");
  TempTree target;
  EXPECT_FALSE(Publish(Options(source.Root(), target.Path("new/out"))).status);
  // Not even the parent folder of OUT may be created by a refused publish.
  EXPECT_FALSE(target.Exists("new"));
}

TEST(Publish, AllRefusedNamesAreListedAtOnce) {
  TempTree source;
  source.File("one:1", "x").File("two:2", "x").File("fine", "x");
  TempTree target;
  const Published published = Publish(Options(source.Root(), target.Path("out")));
  ASSERT_FALSE(published.status);
  // Every bad name appears in one refusal, not just the first one found.
  EXPECT_NE(published.status.cause().find("one:1"), std::string::npos);
  EXPECT_NE(published.status.cause().find("two:2"), std::string::npos);
}

TEST(Publish, FailedWriteKeepsTheEarlierManifest) {
  TempTree source;
  source.File("sub/a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  // The manifest from the first publish is what must survive the failed write.
  const std::string manifest = target.Read("out/manifest.txt");

  // The place is taken after the check, as by another publisher running at the same time.
  source.File("sub/a", "changed");
  ReleasePlan plan;
  // The check passes on the changed source. Only the write step meets the obstacle placed below.
  ASSERT_TRUE(CheckRelease(Options(source.Root(), out), plan));
  fs::remove_all(target.Path("out/files/sub"));
  // A file now stands where WriteRelease needs the folder sub, so it cannot place sub/a.
  target.File("out/files/sub", "a file where a folder belongs");
  PublishReport report;
  const Status written = WriteRelease(plan, report);
  ASSERT_FALSE(written);
  EXPECT_NE(written.cause().find("left as it was"), std::string::npos) << written.cause();
  // The earlier manifest is kept because the failure happens before the manifest is replaced.
  EXPECT_EQ(target.Read("out/manifest.txt"), manifest);
  for (const auto& [name, content] : Everything(out))
    EXPECT_EQ(name.find(".freshen-publish"), std::string::npos) << name;
}

// causeHas is empty for rows expected to parse.
struct ArgumentsRow {
  std::vector<std::string> args;
  bool ok;
  std::string causeHas;
};

TEST(Publish, CommandLine) {
  // The rows mark the accepted ranges. --package-version runs from 1 to 2147483647, --sequence
  // from 1 to 9223372036854775807, --expires-days from 1 to 3650, and --keep-releases from 1 to
  // 100.
  const std::vector<ArgumentsRow> rows = {
      {{"--from", "d", "--to", "o"}, true, ""},
      {{"--from=d", "--to=o", "--package-version=7", "--clear-cache"}, true, ""},
      {{"--from", "d"}, false, "--to"},
      {{"--to", "o"}, false, "--from"},
      {{"--from", "d", "--to"}, false, "needs a value"},
      {{"--from", "d", "--to", "o", "--package-version", "0"}, false, "--package-version"},
      {{"--from", "d", "--to", "o", "--package-version", "-3"}, false, "--package-version"},
      {{"--from", "d", "--to", "o", "--package-version", "2147483648"}, false, "--package-version"},
      {{"--from", "d", "--to", "o", "--package-version", "5x"}, false, "--package-version"},
      {{"--from", "d", "--to", "o", "--force"}, false, "--force"},
      {{"--from", "d", "--to", "o", "--sign-key", "k", "--expires-days", "7"}, true, ""},
      {{"--from", "d", "--to", "o", "--expires-days", "0"}, false, "--expires-days"},
      {{"--from", "d", "--to", "o", "--expires-days", "3651"}, false, "--expires-days"},
      {{"--from", "d", "--to", "o", "--sequence", "9223372036854775807", "--keep-releases", "100"}, true, ""},
      {{"--from", "d", "--to", "o", "--sequence", "9223372036854775808"}, false, "--sequence"},
      {{"--from", "d", "--to", "o", "--sequence", "0"}, false, "--sequence"},
      {{"--from", "d", "--to", "o", "--keep-releases", "0"}, false, "--keep-releases"},
      {{"--from", "d", "--to", "o", "--keep-releases", "101"}, false, "--keep-releases"},
      {{"--from", "d", "--to", "o", "--previous", "https://example.com/app/"}, true, ""},
      {{"keygen", "--out", "k"}, true, ""},
      {{"keygen"}, false, "--out"},
      {{"--out", "k"}, false, "--out"},
  };
  for (const ArgumentsRow& row : rows) {
    std::string shown;
    for (const std::string& arg : row.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    PublishCommand command;
    PublishOptions options;
    const Status parsed = ParsePublishArguments(row.args, command, options);
    EXPECT_EQ(parsed.ok(), row.ok) << parsed.cause();
    // For rows that parse, the empty causeHas always matches, as find("") returns 0.
    EXPECT_NE(parsed.cause().find(row.causeHas), std::string::npos) << parsed.cause();
  }

  PublishCommand command;
  PublishOptions options;
  // After a successful parse, the fields the arguments did not set show their defaults.
  ASSERT_TRUE(ParsePublishArguments({"--from=d", "--to=o", "--package-version=7", "--clear-cache"}, command, options));
  EXPECT_EQ(options.packageVersion, 7);
  EXPECT_TRUE(options.clearCache);
  EXPECT_EQ(options.serverPath, "files/");
  EXPECT_EQ(options.manifestName, "manifest.txt");
  // --help parses alone, without --from or --to, and selects the help command.
  ASSERT_TRUE(ParsePublishArguments({"--help"}, command, options));
  EXPECT_EQ(command, PublishCommand::kHelp);
}

testing::ProgramResult RunPublisher(const std::vector<std::string>& args) {
  // Runs the built publisher named by FRESHEN_PUBLISH_PROGRAM and collects its exit code and
  // output.
  return testing::RunProgram(FRESHEN_PUBLISH_PROGRAM, args);
}

TEST(PublishProgram, KeygenWritesAnOwnerOnlyKeyAndSignedReleasesVerify) {
  TempTree keys;
  const auto made = RunPublisher({"keygen", "--out", keys.Path("release.key")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The public key is the first line of keygen's output.
  const std::string publicKey = made.out.substr(0, made.out.find('\n'));
  // 32 bytes make 11 base64 groups of 4 characters, padding included, so 44 characters.
  EXPECT_EQ(publicKey.size(), 44u) << "32 bytes of base64";
  // The secret key file must be readable and writable by its owner only, 0600.
  EXPECT_EQ(fs::status(keys.Path("release.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string secret = keys.Read("release.key");
  // Output must never include the secret key, whose text is expected to carry this marker.
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(made.err.find("PRIVATE"), std::string::npos);
  // An existing key file is never replaced. keygen exits 1 and the content below stays the same.
  EXPECT_EQ(RunPublisher({"keygen", "--out", keys.Path("release.key")}).exitCode, 1) << "never replaces a key";
  EXPECT_EQ(keys.Read("release.key"), secret);

  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");
  const auto published = RunPublisher({"--from", source.Root(), "--to", out, "--sign-key", keys.Path("release.key")});
  ASSERT_EQ(published.exitCode, 0) << published.err;
  EXPECT_EQ(published.out.find("PRIVATE"), std::string::npos);
  const std::string manifest = target.Read("out/manifest.txt");
  // The signature covers the manifest's exact bytes.
  EXPECT_TRUE(VerifySignature(publicKey, manifest, target.Read("out/manifest.txt.sig")));
  // One appended record is enough to make verification fail.
  EXPECT_FALSE(VerifySignature(publicKey, manifest + "x:1\n", target.Read("out/manifest.txt.sig")));

  // A sign key that cannot be read counts as bad input, exit 2.
  EXPECT_EQ(RunPublisher({"--from", source.Root(), "--to", out, "--sign-key", keys.Path("absent.key")}).exitCode, 2);
}

TEST(PublishProgram, ExitsZeroOnSuccessAndTwoOnBadInput) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");

  const auto published = RunPublisher({"--from", source.Root(), "--to", out, "--package-version", "3"});
  EXPECT_EQ(published.exitCode, 0);
  // The success output names both the package written and the manifest path.
  EXPECT_NE(published.out.find("package-3.zip"), std::string::npos) << published.out;
  EXPECT_NE(published.out.find(out + "/manifest.txt"), std::string::npos) << published.out;
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").at(kUpdateVersionKey), "3");

  const Files before = Everything(out);
  source.File("bad:name", "x");
  const auto refused = RunPublisher({"--from", source.Root(), "--to", out});
  // A refused release exits 2, names the bad file on stderr and leaves OUT unchanged.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("bad:name"), std::string::npos) << refused.err;
  EXPECT_EQ(Everything(out), before);

  // A missing --from is also bad input.
  EXPECT_EQ(RunPublisher({"--to", out}).exitCode, 2);
  const auto help = RunPublisher({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--package-version"), std::string::npos);
  const auto version = RunPublisher({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // rfind with position 0 only matches at the start, so the version line must begin with the
  // program name.
  EXPECT_EQ(version.out.rfind("freshen-publish ", 0), 0u);
}

// The client reads what the publisher writes: first install by the package, a
// changed file by the per-file way, a grown package number by the package again.
TEST(PublishProgram, ClientUpdatesFromAPublishedRelease) {
  TempTree source;
  FillRelease(source);
  testing::ReleaseFixture client;  // serves client.tree's server/ folder
  const std::string out = client.tree.Path("server");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);

  // The first update installs by the package, fetched exactly once.
  RunResult result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
  EXPECT_EQ(client.server.Count("/files/package-1.zip"), 1);

  // Clearing the counts means each later count covers only the next update.
  client.server.ClearRequests();
  source.File("docs/read me \xc3\xa9.txt", "changed");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
  // Only the changed file is fetched. Unchanged files and the old package are not requested again.
  EXPECT_EQ(client.server.Count("/files/docs/read me \xc3\xa9.txt"), 1);
  EXPECT_EQ(client.server.Count("/files/app.txt"), 0);
  EXPECT_EQ(client.server.Count("/files/package-1.zip"), 0);

  client.server.ClearRequests();
  source.File("app.txt", "version 2\n");
  PublishOptions grown = Options(source.Root(), out);
  grown.packageVersion = 2;
  ASSERT_TRUE(Publish(grown).status);
  result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
  // A higher package number makes the client take the new package again.
  EXPECT_EQ(client.server.Count("/files/package-2.zip"), 1);
}

}  // namespace
}  // namespace freshen
