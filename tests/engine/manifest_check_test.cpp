/*
 * Tests for the manifest check. A fixture serves a manifest from a local test server under rel/,
 * optionally writes an installed copy under app/, and calls CheckManifest on that layout. The
 * cases cover the time suffix on the request and where the fetched copy is staged, which change
 * flags follow from comparing the served and installed manifests, failed fetches that must also
 * clear a copy staged earlier, the empty download prefix and empty server setting, the expiry
 * warning written to the log, and how NumberOf parses integers.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "engine/manifest_check.h"
#include "services/log_line.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen {
namespace {

using testing::TempTree;
using testing::TestServer;

// Each test builds its own fixture, so server, tree and settings never carry over between rows;
// env holds references to the members above it, and members are built in declaration order, so
// those must come first.
struct ManifestFixture {
  TestServer server;
  TempTree tree;
  UpdaterSettings settings;
  Downloader downloader;
  ProgressReporter progress{nullptr};
  std::atomic<bool> stop{false};
  RunEnvironment env{settings, downloader, progress, nullptr, stop, &SystemNow};

  ManifestFixture() {
    // The setting ends in rel/ so the manifest is requested as /rel/manifest.txt, the path Check
    // answers on.
    settings.serverUrl = server.Url() + "rel/";
    tree.Folder("app");
  }
  // Rebuilt on each call from the tree root: app/ is the installed folder and the manifest name
  // comes from the settings.
  Installation Layout() const { return Installation::At(tree.Root() + "app/", settings.manifestName); }
  // Runs a check with `served` as the server's manifest and `installed` (if any) as the installed copy.
  Result<ManifestCheck> Check(const std::string& served, const std::string* installed = nullptr) {
    server.Respond("/rel/manifest.txt", served);
    // The installed copy is written as freshen-manifest.txt in app/, the name the check compares
    // the served manifest against.
    if (installed) tree.File("app/freshen-manifest.txt", *installed);
    return CheckManifest(env, Layout());
  }
};

TEST(CheckManifest, FetchesWithATimeSuffixIntoTheStagingFolder) {
  ManifestFixture fixture;
  // Seconds are read before and after the fetch, and the t= stamp must fall between them; both
  // bounds are inclusive, so a clock tick in between still passes.
  const int64_t before = std::time(nullptr);
  const auto check = fixture.Check("pack_ver:1\n");
  const auto requests = fixture.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::smatch match;
  // The request must be exactly the manifest path plus ?t= and digits, with no other query.
  ASSERT_TRUE(std::regex_match(requests[0], match, std::regex(R"(/rel/manifest\.txt\?t=(\d+))"))) << requests[0];
  const int64_t stamp = std::stoll(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::time(nullptr));
  EXPECT_TRUE(check) << check.cause();
  // The staged copy sits in the layout's staging folder under the installed manifest's name, byte
  // for byte as served.
  EXPECT_EQ(TempTree::ReadFile(fixture.Layout().stagingDir + "freshen-manifest.txt"), "pack_ver:1\n");
}

TEST(CheckManifest, FlagsFollowWhatChanged) {
  // The served manifest in every row; its pack_hash of 64 characters must come back unchanged in
  // packageHash.
  const std::string current =
      "pack_ver:3\npack_kib:120\nlist_hash:aaa\nclearcache:1\nurl:files/\npack_hash:" + std::string(64, 'c') + "\n";
  struct Row {
    const char* name;
    std::optional<std::string> installed;
    ManifestFlags expected;  // serverUrl filled in below
  };
  // Only pack_ver, clearcache and list_hash differences raise flags: the list-changed row also
  // differs in pack_kib without effect, and the numbers 3 and 120 always come from the served
  // copy. A missing installed copy raises all three flags, and a missing list_hash counts as a
  // changed list.
  const std::vector<Row> rows = {
      {"equal", current, {false, false, false, 3, 120, {}, {}}},
      {"no installed copy", std::nullopt, {true, true, true, 3, 120, {}, {}}},
      {"package changed",
       "pack_ver:2\npack_kib:120\nlist_hash:aaa\nclearcache:1\nurl:files/\n",
       {true, false, false, 3, 120, {}, {}}},
      {"list changed",
       "pack_ver:3\npack_kib:99\nlist_hash:bbb\nclearcache:1\nurl:files/\n",
       {false, false, true, 3, 120, {}, {}}},
      {"cache mark changed", "pack_ver:3\nlist_hash:aaa\nclearcache:0\n", {false, true, false, 3, 120, {}, {}}},
      {"installed lacks the list key", "pack_ver:3\nclearcache:1\n", {false, false, true, 3, 120, {}, {}}},
  };
  for (const Row& row : rows) {
    ManifestFixture fixture;
    const auto check = fixture.Check(current, row.installed ? &*row.installed : nullptr);
    ASSERT_TRUE(check) << row.name << ": " << check.cause();
    ManifestFlags expected = row.expected;
    // The url key files/ is appended to the server setting, so the download prefix becomes the
    // server's rel/files/.
    expected.serverUrl = fixture.server.Url() + "rel/files/";
    expected.packageHash = std::string(64, 'c');
    EXPECT_EQ(check->flags, expected) << row.name;
  }
}

TEST(CheckManifest, FailedFetchesLeaveNoStagedManifestAndNoEntries) {
  // A long body, so that both drop points fall inside it.
  const std::string body = "pack_ver:9\nurl:files/\n" + std::string(100000, '#');
  struct Row {
    const char* name;
    TestServer::Handler handler;
  };
  // The oversize row sends one byte more than kListSizeCap chunked, so there is no length header
  // to refuse up front and the cap has to hold while reading.
  const std::vector<Row> rows = {
      {"404", TestServer::Status(404)},
      {"dropped connection", TestServer::DropAfter(body, 10)},
      {"truncated body", TestServer::DropAfter(body, body.size() - 5)},
      {"oversize body", TestServer::Chunked(std::string(kListSizeCap + 1, 'a'))},
  };
  for (const Row& row : rows) {
    ManifestFixture fixture;
    const std::string staged = fixture.Layout().stagingDir + "freshen-manifest.txt";
    // A manifest staged by an earlier run must not be read as this run's.
    TempTree::WriteFile(staged, "pack_ver:1\nurl:old/\n");
    fixture.server.Handle("/rel/manifest.txt", row.handler);
    const auto check = CheckManifest(fixture.env, fixture.Layout());
    EXPECT_FALSE(check) << row.name;
    // A failed fetch must remove the stale staged copy as well, not merely leave it alone.
    EXPECT_FALSE(std::filesystem::exists(staged)) << row.name;
  }
}

TEST(CheckManifest, WithoutServerKeyTheDownloadPrefixIsEmpty) {
  ManifestFixture fixture;
  // This manifest has no url key, so the prefix must be empty rather than the server setting
  // itself.
  const auto check = fixture.Check("pack_ver:1\n");
  ASSERT_TRUE(check) << check.cause();
  EXPECT_EQ(check->flags.serverUrl, "");
}

TEST(CheckManifest, EmptyServerSettingFetchesTheBareName) {
  ManifestFixture fixture;
  fixture.settings.serverUrl.clear();
  const auto check = CheckManifest(fixture.env, fixture.Layout());
  EXPECT_FALSE(check);
  // With no server setting, the request is the bare manifest.txt?t=..., and the failure cause must
  // quote that name after the word manifest.
  EXPECT_NE(check.cause().find("manifest manifest.txt?t="), std::string::npos) << check.cause();
}

// A publisher who stopped publishing would otherwise learn of it only when updates stop.
TEST(CheckManifest, ARunLogsAWarningWhenTheReleaseExpiresWithinTwoWeeks) {
  struct Row {
    int64_t expiresIn;
    bool warned;
  };
  // The middle rows sit ten minutes either side of fourteen days, so the time the run takes cannot
  // move them across the boundary.
  const std::vector<Row> rows = {
      {3 * 86400, true}, {14 * 86400 - 600, true}, {14 * 86400 + 600, false}, {365 * 86400, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expiresIn);
    // Logging a line first makes sure the log file exists before its size is read.
    LogInfo("a line, so that the log is open");
    const std::string logPath = LogLine::Instance().FilePath();
    ASSERT_FALSE(logPath.empty());
    // Only the bytes added after this offset are searched, so warnings left by earlier rows do not
    // count.
    const size_t before = TempTree::ReadFile(logPath).size();
    ManifestFixture fixture;
    const auto check =
        fixture.Check("pack_ver:1\nexpires:" + std::to_string(std::time(nullptr) + row.expiresIn) + "\n");
    ASSERT_TRUE(check) << check.cause();
    const std::string added = TempTree::ReadFile(logPath).substr(before);
    EXPECT_EQ(added.find("release expires at") != std::string::npos, row.warned) << added;
  }
}

TEST(NumberOf, ReadsLeadingDigitsAndSaturates) {
  struct Row {
    std::string value;
    int32_t expected;
  };
  // The rows show the rules: leading spaces and tabs are skipped, a sign must be followed directly
  // by digits, reading stops at the first non-digit, and values outside int32 clamp to INT32_MAX
  // or INT32_MIN; "- 3" therefore gives 0.
  const std::vector<Row> rows = {
      {"42", 42},
      {"  17kb", 17},
      {"abc", 0},
      {"", 0},
      {"-5", -5},
      {"+8", 8},
      {" \t 12 34", 12},
      {"- 3", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NumberOf(row.value), row.expected) << "\"" << row.value << "\"";
  }
}

}  // namespace
}  // namespace freshen
