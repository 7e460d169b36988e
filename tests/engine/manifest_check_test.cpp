#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "engine/update_context.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen {
namespace {

using testing::TempTree;
using testing::TestServer;

struct ManifestFixture {
  TestServer server;
  TempTree tree;
  UpdaterSettings settings;
  ManifestFixture() {
    settings.serverUrl = server.Url() + "rel/";
    tree.Folder("app");
  }
  // Runs a check with `served` as the server's manifest and `installed` (if any) as the installed copy.
  ManifestFlags Check(UpdateContext& context, const std::string& served, const std::string* installed = nullptr) {
    server.Respond("/rel/manifest.txt", served);
    if (installed) tree.File("app/freshen-manifest.txt", *installed);
    context.SetBaseDir(tree.Root() + "app/");
    return context.CheckManifest();
  }
};

TEST(CheckManifest, FetchesWithATimeSuffixIntoTheStagingFolder) {
  ManifestFixture fixture;
  UpdateContext context(fixture.settings, nullptr, nullptr);
  const int64_t before = std::time(nullptr);
  fixture.Check(context, "pack_ver:1\n");
  const auto requests = fixture.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(requests[0], match, std::regex(R"(/rel/manifest\.txt\?t=(\d+))"))) << requests[0];
  const int64_t stamp = std::stoll(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::time(nullptr));
  EXPECT_TRUE(context.manifestStatus());
  EXPECT_EQ(TempTree::ReadFile(context.StagingDirectory() + "freshen-manifest.txt"), "pack_ver:1\n");
}

TEST(CheckManifest, FlagsFollowWhatChanged) {
  const std::string current =
      "pack_ver:3\npack_kib:120\nlist_hash:aaa\nclearcache:1\nurl:files/\npack_hash:" + std::string(64, 'c') + "\n";
  struct Row {
    const char* name;
    std::optional<std::string> installed;
    ManifestFlags expected;  // serverUrl filled in below
  };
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
    UpdateContext context(fixture.settings, nullptr, nullptr);
    const ManifestFlags flags = fixture.Check(context, current, row.installed ? &*row.installed : nullptr);
    ManifestFlags expected = row.expected;
    expected.serverUrl = fixture.server.Url() + "rel/files/";
    expected.packageHash = std::string(64, 'c');
    EXPECT_EQ(flags, expected) << row.name;
    EXPECT_EQ(context.manifestFlags(), flags) << row.name;
    EXPECT_EQ(context.serverUrl(), expected.serverUrl) << row.name;
  }
}

TEST(CheckManifest, FailedFetchesLeaveNoStagedManifestAndNoEntries) {
  const std::string body = "pack_ver:9\nurl:files/\n" + std::string(100000, '#');
  struct Row {
    const char* name;
    TestServer::Handler handler;
  };
  const std::vector<Row> rows = {
      {"404", TestServer::Status(404)},
      {"dropped connection", TestServer::DropAfter(body, 10)},
      {"truncated body", TestServer::DropAfter(body, body.size() - 5)},
      {"oversize body", TestServer::Chunked(std::string(kListSizeCap + 1, 'a'))},
  };
  for (const Row& row : rows) {
    ManifestFixture fixture;
    UpdateContext context(fixture.settings, nullptr, nullptr);
    context.SetBaseDir(fixture.tree.Root() + "app/");
    // A manifest staged by an earlier run must not be read as this run's.
    TempTree::WriteFile(context.StagingDirectory() + "freshen-manifest.txt", "pack_ver:1\nurl:old/\n");
    fixture.server.Handle("/rel/manifest.txt", row.handler);
    const ManifestFlags flags = context.CheckManifest();
    EXPECT_FALSE(context.manifestStatus()) << row.name;
    EXPECT_EQ(flags, ManifestFlags{}) << row.name;
    EXPECT_TRUE(context.manifestChanges().empty()) << row.name;
    EXPECT_EQ(context.serverUrl(), "") << row.name;
    EXPECT_FALSE(std::filesystem::exists(context.StagingDirectory() + "freshen-manifest.txt")) << row.name;
  }
}

TEST(CheckManifest, WithoutServerKeyTheDownloadPrefixIsEmpty) {
  ManifestFixture fixture;
  UpdateContext context(fixture.settings, nullptr, nullptr);
  fixture.Check(context, "pack_ver:1\n");
  EXPECT_EQ(context.serverUrl(), "");
}

TEST(CheckManifest, EmptyServerSettingFetchesTheBareName) {
  UpdaterSettings settings;
  TempTree tree;
  UpdateContext context(settings, nullptr, nullptr);
  context.SetBaseDir(tree.Root());
  context.CheckManifest();
  EXPECT_FALSE(context.manifestStatus());
  EXPECT_NE(context.manifestStatus().cause().find("manifest manifest.txt?t="), std::string::npos)
      << context.manifestStatus().cause();
}

TEST(NumberOf, ReadsLeadingDigitsAndSaturates) {
  struct Row {
    std::string value;
    int32_t expected;
  };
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
