/*
 * Table tests for the helpers that turn settings and file names into URLs and paths. Each row
 * holds its inputs and the expected output, and a failing check prints the inputs. Path rows are
 * built from kRoot so that the same rows fit both path styles. Rows that use "~" first set the
 * home variable through the test support.
 */
#include "services/paths.h"

#include <gtest/gtest.h>

#include "tests/support/system.h"

namespace freshen {
namespace {

// The name is percent-encoded with backslashes turned into slashes. The version goes into a v=
// parameter that is encoded separately, so "1 2&x=3" cannot add a second parameter: it becomes
// v=1%202%26x%3d3.
TEST(BuildDownloadUrl, EncodesOnlyTheNameAndAppendsTheVersion) {
  struct Row {
    std::string prefix;
    std::string name;
    std::string value;
    std::string expected;
  };
  // In the last row the prefix already carries a query. The name goes into the path before it, and
  // v=1 follows token=t after an ampersand.
  const std::vector<Row> rows = {
      {"http://h/files/", "a.txt", "", "http://h/files/a.txt"},
      {"http://h/files/", "a.txt", "abc", "http://h/files/a.txt?v=abc"},
      {"http://h/files/", "dir\\sub\\a.txt", "1", "http://h/files/dir/sub/a.txt?v=1"},
      {"http://h:8080/files/", "a b.txt", "", "http://h:8080/files/a%20b.txt"},
      {"http://h/f/", "%#?&+.txt", "", "http://h/f/%25%23%3f%26%2b.txt"},
      {"http://h/f/", "ü.txt", "", "http://h/f/%c3%bc.txt"},
      {"http://h/f/", "a.txt", "1 2&x=3", "http://h/f/a.txt?v=1%202%26x%3d3"},
      {"https://user@h/", "x-y_z~.txt", "", "https://user@h/x-y_z~.txt"},
      // The prefix is URL text already: its escapes are not encoded a second time
      // (libcurl writes their hex digits in lowercase, which means the same).
      {"http://h/my%20app/files/", "a b.txt", "1", "http://h/my%20app/files/a%20b.txt?v=1"},
      {"http://h/%3Fq%C3%BC/", "x", "", "http://h/%3fq%c3%bc/x"},
      {"http://cdn/x/?token=t", "a.txt", "1", "http://cdn/x/a.txt?token=t&v=1"},
  };
  for (const Row& row : rows) {
    // The three-argument form returns a Result, so a refused input prints its cause before the
    // comparison runs.
    const Result<std::string> url = BuildDownloadUrl(row.prefix, row.name, row.value);
    ASSERT_TRUE(url) << row.prefix << " + " << row.name << ": " << url.cause();
    EXPECT_EQ(*url, row.expected) << row.prefix << " + " << row.name << " + " << row.value;
  }
}

// Each row must give a failed Result. A name with "..", a leading slash, an empty segment or no
// text would leave the prefix folder or name nothing. A prefix without a scheme is not a URL.
TEST(BuildDownloadUrl, RefusesNamesThatLeaveThePrefixAndPrefixesThatAreNoUrl) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://h/files/", "../manifest.txt"},
      {"http://h/files/", "/etc/passwd"},
      {"http://h/files/", "a//b"},
      {"http://h/files/", ""},
      {"files/", "a.txt"},
      {"", "a.txt"},
  };
  for (const auto& [prefix, name] : rows) {
    EXPECT_FALSE(BuildDownloadUrl(prefix, name, "1")) << prefix << " + " << name;
  }
}

// The two-argument form takes an already joined URL and returns a plain string. Its escapes come
// out in uppercase, such as %3F and %3D, and a relative text like "relative/a.txt" passes through
// unchanged.
TEST(BuildDownloadUrl, TheJoinedFormKeepsThePrefixEscapes) {
  struct Row {
    std::string url;
    std::string value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"http://h/files/a.txt", "", "http://h/files/a.txt"},
      {"http://h/files/a.txt", "abc", "http://h/files/a.txt?v=abc"},
      {"http://h/files/dir\\sub\\a.txt", "1", "http://h/files/dir/sub/a.txt?v=1"},
      {"http://h:8080/files/a b.txt", "", "http://h:8080/files/a%20b.txt"},
      {"http://h/f/%#?.txt", "", "http://h/f/%25%23%3F.txt"},
      {"http://h/f/ü.txt", "", "http://h/f/%c3%bc.txt"},
      {"http://h/f/a.txt", "1 2&x=3", "http://h/f/a.txt?v=1%202%26x%3D3"},
      {"http://h/my%20app/a.txt", "1", "http://h/my%20app/a.txt?v=1"},
      {"relative/a.txt", "", "relative/a.txt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BuildDownloadUrl(row.url, row.value), row.expected) << row.url << " + " << row.value;
  }
}

// causeHas need only be a substring of the refusal message. Every refused row is also checked for
// the word "secret", so the password row's message must not repeat the password.
TEST(NormalizeServerUrl, AcceptsHttpUrlsAndSaysWhatIsWrongWithOthers) {
  struct Row {
    std::string setting;
    std::string expected;  // empty: refused
    std::string causeHas;
  };
  const std::vector<Row> rows = {
      {"http://h/rel/", "http://h/rel/", ""},
      {"https://h:8443/rel/", "https://h:8443/rel/", ""},
      {"HTTP://h/rel/", "http://h/rel/", ""},
      {"http://h/rel", "http://h/rel/", ""},
      {"http://h", "http://h/", ""},
      {"http://h/my%20app/", "http://h/my%20app/", ""},
      {"http://h/über/", "http://h/%c3%bcber/", ""},
      {"http://[::1]:8080/x/", "http://[::1]:8080/x/", ""},
      {"h/rel/", "", "no scheme: write it as http://h/rel/"},
      {"127.0.0.1:8000/", "", "no scheme"},
      {"ftp://h/rel/", "", "http:// or https://"},
      {"file:///srv/release/", "", "http:// or https://"},
      {"http:///rel/", "", "names no host"},
      {"http://h/my app/", "", "write a space in a folder name as %20"},
      {" http://h/", "", "space"},
      {"http://h/rel/\n", "", "control character"},
      {"http://h/rel/?x=1", "", "query"},
      {"http://h/rel/#top", "", "fragment"},
      {"http://h:99999/", "", "not a valid URL"},
      {"http://user:secret@h/", "", "password"},
      {"", "", "empty"},
  };
  for (const Row& row : rows) {
    const Result<std::string> url = NormalizeServerUrl(row.setting);
    if (row.expected.empty()) {
      ASSERT_FALSE(url) << "\"" << row.setting << "\" gave " << *url;
      EXPECT_NE(url.cause().find(row.causeHas), std::string::npos) << row.setting << ": " << url.cause();
      EXPECT_EQ(url.cause().find("secret"), std::string::npos) << url.cause();
    } else {
      ASSERT_TRUE(url) << row.setting << ": " << url.cause();
      EXPECT_EQ(*url, row.expected) << row.setting;
    }
  }
}

// An empty setting gives an empty result, and "~" expands from the home variable. Any other
// relative setting is taken from the settings folder r + "etc/freshen/", with "." dropped and ".."
// applied, so "../shared/app" gives r + "etc/shared/app/". Every non-empty result ends with a
// slash.
TEST(ResolveBaseDirectory, AbsoluteHomeAndRelativeSettings) {
  const std::string r = testing::kRoot;  // "/" or "C:/"
  testing::SetVariable(testing::kHomeVariable, r + "home/someone");
  struct Row {
    std::string setting;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {r + "opt/app", r + "opt/app/"},
      {r + "opt/app/", r + "opt/app/"},
      {"~/apps/x", r + "home/someone/apps/x/"},
      {"~", r + "home/someone/"},
      {"install", r + "etc/freshen/install/"},
      {"../shared/app", r + "etc/shared/app/"},
      {"./a/./b", r + "etc/freshen/a/b/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveBaseDirectory(row.setting, r + "etc/freshen/"), row.expected)
        << "setting \"" << row.setting << "\"";
  }
}

TEST(ResolveServerUrl, RelativeValuesFollowTheConfiguredServer) {
  struct Row {
    std::string configured;
    std::string value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"http://h/releases/", "files/", "http://h/releases/files/"},
      {"http://h/releases/", "https://cdn/x/", "https://cdn/x/"},
      {"http://h/releases/", "/other/", "http://h/other/"},
      {"http://h:81", "files/", "http://h:81/files/"},
      {"http://h/releases/", "", ""},
      {"", "files/", "files/"},
      {"http://h/releases/", "../other/", "http://h/other/"},
      {"http://h/releases/", "//cdn/x/", "http://cdn/x/"},
      {"http://h/my%20app/", "files/", "http://h/my%20app/files/"},
      {"http://h/releases/", "my%20files/", "http://h/releases/my%20files/"},
      {"http://h/releases/", "new files/ü/", "http://h/releases/new%20files/%c3%bc/"},
      {"http://h/releases/manifest.txt", "files/", "http://h/releases/files/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveServerUrl(row.configured, row.value), row.expected) << row.configured << " + " << row.value;
  }
}

// Unlike ResolveBaseDirectory, no slash is added at the end: "ca.pem" stays a file name, and
// "../certs/" keeps only the slash it was given.
TEST(ResolveSettingsPath, FilesNamedBySettingsAreFoundLikeTheBaseDirectory) {
  const std::string r = testing::kRoot;
  testing::SetVariable(testing::kHomeVariable, r + "home/someone");
  struct Row {
    std::string setting;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {r + "etc/ssl/ca.pem", r + "etc/ssl/ca.pem"},
      {"ca.pem", r + "etc/freshen/ca.pem"},
      {"../certs/", r + "etc/certs/"},
      {"~/ca.pem", r + "home/someone/ca.pem"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveSettingsPath(row.setting, r + "etc/freshen/"), row.expected)
        << "setting \"" << row.setting << "\"";
  }
}

// A drive path gets a slash before the drive letter. The colon after the letter stays, while a
// later colon, as in "a:b", becomes %3A; these escapes are uppercase.
TEST(FileUrl, LinuxAndWindowsPathsBecomeFileUrls) {
  struct Row {
    const char* path;
    const char* url;
  };
  for (const Row& row : std::vector<Row>{
           {"/opt/app/page.html", "file:///opt/app/page.html"},
           {"/my page#1/ü.html", "file:///my%20page%231/%C3%BC.html"},
           {"C:/Program Files/app/page.html", "file:///C:/Program%20Files/app/page.html"},
           {"z:/tmp/a:b", "file:///z:/tmp/a%3Ab"},
       }) {
    EXPECT_EQ(FileUrl(row.path), row.url) << row.path;
  }
}

// Backslashes become slashes. A name is refused when it is empty, absolute, names a drive, holds a
// "." or ".." segment or an empty segment, ends in a slash, or contains a NUL or a line break.
// "a..b" and ".hidden" pass because only whole segments count.
TEST(SafeRelativePath, RefusesNamesThatLeaveTheFolder) {
  struct Row {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"a.txt", "a.txt"},
      {"dir/sub/a.txt", "dir/sub/a.txt"},
      {"dir\\sub\\a.txt", "dir/sub/a.txt"},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
      {"../outside", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/abs", std::nullopt},
      {"\\abs", std::nullopt},
      {"C:\\windows", std::nullopt},
      {"a/./b", std::nullopt},
      {"a//b", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"line\nbreak", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SafeRelativePath(row.name), row.expected) << "\"" << row.name << "\"";
  }
}

}  // namespace
}  // namespace freshen
