// The publisher: what it writes into OUT, what it refuses without writing, and
// that a client updates an installation from what it wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

#include "engine/update_context.h"
#include "services/archive.h"
#include "services/key_value_file.h"
#include "services/sha256.h"
#include "services/signature.h"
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

const std::string kBinary("bin\0ary\r\nbytes\xff", 16);

// A release with the shapes that matter: folders, a hidden file, an executable,
// binary content, a name that needs encoding in a URL.
void FillRelease(TempTree& tree) {
  tree.File("app.txt", "version 1\n")
      .File("bin/run", "#!/bin/sh\necho run\n")
      .File(".hidden", "dot file")
      .File("data/deep/blob.bin", kBinary)
      .File("docs/read me \xc3\xa9.txt", "spaces and accents");
  fs::permissions(tree.Path("bin/run"), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

struct Published {
  Status status = Status::Ok();
  PublishReport report;
};

// What the program does: check everything, then write.
Published Publish(const PublishOptions& options) {
  Published result;
  ReleasePlan plan;
  result.status = CheckRelease(options, plan);
  if (result.status) result.status = WriteRelease(plan, result.report);
  return result;
}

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
  if (!fs::exists(folder, ec)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return entries;
}

KeyValueMap ReadRecords(const std::string& path) {
  KeyValueMap entries;
  EXPECT_TRUE(ReadListFile(path, entries)) << path;
  return entries;
}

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
  const std::string packagePath = served + "package-1.zip";
  const uintmax_t packageBytes = fs::file_size(packagePath);
  KeyValueMap manifest = ReadRecords(out + "/manifest.txt");
  const int64_t expires = LongNumberOf(manifest[kExpiresKey]);
  const int64_t inThirtyDays = std::time(nullptr) + 30 * 24 * 3600;
  EXPECT_LE(expires, inThirtyDays);
  EXPECT_GT(expires, inThirtyDays - 600);
  manifest.erase(kExpiresKey);
  uintmax_t largest = 0;
  for (const auto& [name, content] : source.Snapshot()) largest = std::max<uintmax_t>(largest, content.size());
  const KeyValueMap expectedManifest{
      {kUpdateVersionKey, "1"},
      {kUpdateSizeKey, std::to_string((packageBytes + 1023) / 1024)},
      {kPackageHashKey, HashFile(packagePath).value_or("")},
      {kPackageSizeKey, std::to_string(packageBytes)},
      {kFileListVersionKey, Sha256Hex(listText)},
      {kListSizeKey, std::to_string(listText.size())},
      {kMaxFileSizeKey, std::to_string(largest)},
      {kSequenceKey, "1"},
      {kServerKey, "files/"},
  };
  EXPECT_EQ(manifest, expectedManifest);
  EXPECT_FALSE(fs::exists(out + "/manifest.txt.sig")) << "unsigned without --sign-key";

  KeyValueMap expectedList;
  for (const auto& [name, content] : source.Snapshot()) expectedList[name] = Sha256Hex(content);
  EXPECT_EQ(listText, FormatRecords(expectedList));  // sorted, LF, name:sha256

  Files copied = target.Snapshot("site/files");
  Files expectedCopies;
  for (const auto& [name, content] : source.Snapshot()) expectedCopies["site/files/" + name] = content;
  expectedCopies["site/files/files.txt"] = listText;
  copied.erase("site/files/package-1.zip");
  EXPECT_EQ(copied, expectedCopies);
  EXPECT_TRUE(IsExecutable(served + "bin/run"));
  EXPECT_FALSE(IsExecutable(served + "app.txt"));

  // Nothing of the staging is left beside the release.
  EXPECT_EQ(Everything(out).count("manifest.txt"), 1u);
  for (const auto& [name, content] : Everything(out))
    EXPECT_EQ(name.find(".freshen-publish"), std::string::npos) << name;

  EXPECT_EQ(published.report.fileCount, expectedList.size());
  EXPECT_EQ(published.report.packageVersion, 1);
  EXPECT_EQ(published.report.packageBytes, packageBytes);
}

TEST(Publish, PackageUnpacksToExactlyTheRelease) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  ASSERT_TRUE(Publish(Options(source.Root(), target.Path("out"))).status);

  TempTree install;
  const Status unpacked =
      UnpackArchive(target.Path("out/files/package-1.zip"), install.Path("app") + "/", install.Path("scratch"));
  ASSERT_TRUE(unpacked) << unpacked.cause();
  Files expected;
  for (const auto& [name, content] : source.Snapshot()) expected["app/" + name] = content;
  EXPECT_EQ(install.Snapshot(), expected);
  EXPECT_TRUE(IsExecutable(install.Path("app/bin/run")));
  EXPECT_FALSE(IsExecutable(install.Path("app/app.txt")));
}

TEST(Publish, RepublishingChangesTheListHashAndKeepsThePackageNumber) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap first = ReadRecords(out + "/manifest.txt");

  source.File("app.txt", "version 2\n");
  fs::remove(source.Path(".hidden"));
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const KeyValueMap second = ReadRecords(out + "/manifest.txt");
  EXPECT_NE(second.at(kFileListVersionKey), first.at(kFileListVersionKey));
  EXPECT_NE(second.at(kPackageHashKey), first.at(kPackageHashKey));
  EXPECT_EQ(second.at(kUpdateVersionKey), "1");
  EXPECT_EQ(second.at(kSequenceKey), "2") << "every publish is a newer release";
  EXPECT_EQ(target.Read("out/files/app.txt"), "version 2\n");
  EXPECT_EQ(ReadRecords(out + "/files/files.txt").count(".hidden"), 0u);
  EXPECT_EQ(target.Read("out/files/.hidden"), "dot file");  // earlier releases' files stay

  PublishOptions grown = Options(source.Root(), out);
  grown.packageVersion = 2;
  ASSERT_TRUE(Publish(grown).status);
  const KeyValueMap third = ReadRecords(out + "/manifest.txt");
  EXPECT_EQ(third.at(kUpdateVersionKey), "2");
  EXPECT_EQ(third.at(kFileListVersionKey), second.at(kFileListVersionKey));
  EXPECT_TRUE(target.Exists("out/files/package-2.zip"));
  EXPECT_TRUE(target.Exists("out/files/package-1.zip"));

  // Without --package-version the number already published is kept.
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").at(kUpdateVersionKey), "2");
}

TEST(Publish, ClearCacheIsWrittenOnlyWhenAskedAndFreshEachTime) {
  TempTree source;
  source.File("a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").count(kDirectoryTaskKey), 0u);

  PublishOptions clear = Options(source.Root(), out);
  clear.clearCache = true;
  ASSERT_TRUE(Publish(clear).status);
  const std::string firstMark = ReadRecords(out + "/manifest.txt").at(kDirectoryTaskKey);
  ASSERT_TRUE(Publish(clear).status);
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
  EXPECT_EQ(ReadRecords(target.Path("out/stable.txt")).at(kServerKey), "releases/stable/");
  EXPECT_EQ(target.Read("out/releases/stable/a"), "a");
  EXPECT_TRUE(target.Exists("out/releases/stable/files.txt"));
  EXPECT_TRUE(target.Exists("out/releases/stable/package-1.zip"));
}

struct RefusedRow {
  std::string label;
  std::function<void(TempTree& source)> build;             // adds the bad part to a good release
  std::function<void(PublishOptions&, TempTree&)> adjust;  // or changes the options
  std::string causeHas;
};

TEST(Publish, RefusedInputsLeaveOutAsItWas) {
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
      {"symbolic link", [](TempTree& t) { fs::create_symlink("app.txt", t.Path("link")); }, none, "symbolic link"},
      {"named pipe", [](TempTree& t) { ASSERT_EQ(::mkfifo(t.Path("pipe").c_str(), 0600), 0); }, none, "pipe"},
      {"missing DIR", noBuild, [](PublishOptions& o, TempTree& t) { o.from = t.Path("nowhere"); }, "no such folder"},
      {"DIR is a file", noBuild, [](PublishOptions& o, TempTree& t) { o.from = t.Path("app.txt"); }, "not a folder"},
      {"empty DIR", noBuild,
       [](PublishOptions& o, TempTree& t) {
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
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.label);
    TempTree source;
    source.File("app.txt", "good");
    TempTree target;
    const std::string out = target.Path("out");
    ASSERT_TRUE(Publish(Options(source.Root(), out)).status);  // an earlier release
    const Files before = Everything(out);

    row.build(source);
    PublishOptions options = Options(source.Root(), out);
    row.adjust(options, source);
    const Published published = Publish(options);
    EXPECT_FALSE(published.status);
    EXPECT_NE(published.status.cause().find(row.causeHas), std::string::npos) << published.status.cause();
    EXPECT_EQ(Everything(out), before);
    EXPECT_EQ(Everything(source.Path("site")), Files{});
  }
}

TEST(Publish, RefusalMakesNoOutFolder) {
  TempTree source;
  source.File("bad:name", "x");
  TempTree target;
  EXPECT_FALSE(Publish(Options(source.Root(), target.Path("new/out"))).status);
  EXPECT_FALSE(target.Exists("new"));
}

TEST(Publish, AllRefusedNamesAreListedAtOnce) {
  TempTree source;
  source.File("one:1", "x").File("two:2", "x").File("fine", "x");
  TempTree target;
  const Published published = Publish(Options(source.Root(), target.Path("out")));
  ASSERT_FALSE(published.status);
  EXPECT_NE(published.status.cause().find("one:1"), std::string::npos);
  EXPECT_NE(published.status.cause().find("two:2"), std::string::npos);
}

TEST(Publish, FailedWriteKeepsTheEarlierManifest) {
  TempTree source;
  source.File("sub/a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  const std::string manifest = target.Read("out/manifest.txt");

  // The place is taken after the check, as by another publisher running at the same time.
  source.File("sub/a", "changed");
  ReleasePlan plan;
  ASSERT_TRUE(CheckRelease(Options(source.Root(), out), plan));
  fs::remove_all(target.Path("out/files/sub"));
  target.File("out/files/sub", "a file where a folder belongs");
  PublishReport report;
  const Status written = WriteRelease(plan, report);
  ASSERT_FALSE(written);
  EXPECT_NE(written.cause().find("left as it was"), std::string::npos) << written.cause();
  EXPECT_EQ(target.Read("out/manifest.txt"), manifest);
  for (const auto& [name, content] : Everything(out))
    EXPECT_EQ(name.find(".freshen-publish"), std::string::npos) << name;
}

struct ArgumentsRow {
  std::vector<std::string> args;
  bool ok;
  std::string causeHas;
};

TEST(Publish, CommandLine) {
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
    EXPECT_NE(parsed.cause().find(row.causeHas), std::string::npos) << parsed.cause();
  }

  PublishCommand command;
  PublishOptions options;
  ASSERT_TRUE(ParsePublishArguments({"--from=d", "--to=o", "--package-version=7", "--clear-cache"}, command, options));
  EXPECT_EQ(options.packageVersion, 7);
  EXPECT_TRUE(options.clearCache);
  EXPECT_EQ(options.serverPath, "files/");
  EXPECT_EQ(options.manifestName, "manifest.txt");
  ASSERT_TRUE(ParsePublishArguments({"--help"}, command, options));
  EXPECT_EQ(command, PublishCommand::kHelp);
}

testing::ProgramResult RunPublisher(const std::vector<std::string>& args) {
  return testing::RunProgram(FRESHEN_PUBLISH_PROGRAM, args);
}

TEST(PublishProgram, KeygenWritesAnOwnerOnlyKeyAndSignedReleasesVerify) {
  TempTree keys;
  const auto made = RunPublisher({"keygen", "--out", keys.Path("release.key")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string publicKey = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(publicKey.size(), 44u) << "32 bytes of base64";
  EXPECT_EQ(fs::status(keys.Path("release.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string secret = keys.Read("release.key");
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(made.err.find("PRIVATE"), std::string::npos);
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
  EXPECT_TRUE(VerifySignature(publicKey, manifest, target.Read("out/manifest.txt.sig")));
  EXPECT_FALSE(VerifySignature(publicKey, manifest + "x:1\n", target.Read("out/manifest.txt.sig")));

  EXPECT_EQ(RunPublisher({"--from", source.Root(), "--to", out, "--sign-key", keys.Path("absent.key")}).exitCode, 2);
}

TEST(PublishProgram, ExitsZeroOnSuccessAndTwoOnBadInput) {
  TempTree source;
  FillRelease(source);
  TempTree target;
  const std::string out = target.Path("out");

  const auto published = RunPublisher({"--from", source.Root(), "--to", out, "--package-version", "3"});
  EXPECT_EQ(published.exitCode, 0);
  EXPECT_NE(published.out.find("package-3.zip"), std::string::npos) << published.out;
  EXPECT_NE(published.out.find(out + "/manifest.txt"), std::string::npos) << published.out;
  EXPECT_EQ(ReadRecords(out + "/manifest.txt").at(kUpdateVersionKey), "3");

  const Files before = Everything(out);
  source.File("bad:name", "x");
  const auto refused = RunPublisher({"--from", source.Root(), "--to", out});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("bad:name"), std::string::npos) << refused.err;
  EXPECT_EQ(Everything(out), before);

  EXPECT_EQ(RunPublisher({"--to", out}).exitCode, 2);
  const auto help = RunPublisher({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--package-version"), std::string::npos);
  const auto version = RunPublisher({"--version"});
  EXPECT_EQ(version.exitCode, 0);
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

  RunResult result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
  EXPECT_EQ(client.server.Count("/files/package-1.zip"), 1);

  client.server.ClearRequests();
  source.File("docs/read me \xc3\xa9.txt", "changed");
  ASSERT_TRUE(Publish(Options(source.Root(), out)).status);
  result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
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
  EXPECT_EQ(client.server.Count("/files/package-2.zip"), 1);
}

}  // namespace
}  // namespace freshen
