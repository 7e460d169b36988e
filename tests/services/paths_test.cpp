#include "services/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace freshen {
namespace {

TEST(BuildDownloadUrl, EncodesThePathAndAppendsTheVersion) {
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
      {"http://h/f/%#?&+.txt", "", "http://h/f/%25%23%3F%26%2B.txt"},
      {"http://h/f/ü.txt", "", "http://h/f/%C3%BC.txt"},
      {"http://h/f/a.txt", "1 2&x=3", "http://h/f/a.txt?v=1%202%26x%3D3"},
      {"https://user@h/x-y_z~.txt", "", "https://user@h/x-y_z~.txt"},
      {"relative/a.txt", "", "relative/a.txt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BuildDownloadUrl(row.url, row.value), row.expected) << row.url << " + " << row.value;
  }
}

TEST(ResolveBaseDirectory, AbsoluteHomeAndRelativeSettings) {
  ::setenv("HOME", "/home/someone", 1);
  struct Row {
    std::string setting;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"/opt/app", "/opt/app/"},
      {"/opt/app/", "/opt/app/"},
      {"~/apps/x", "/home/someone/apps/x/"},
      {"~", "/home/someone/"},
      {"install", "/etc/freshen/install/"},
      {"../shared/app", "/etc/shared/app/"},
      {"./a/./b", "/etc/freshen/a/b/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveBaseDirectory(row.setting, "/etc/freshen/"), row.expected) << "setting \"" << row.setting << "\"";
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
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveServerUrl(row.configured, row.value), row.expected) << row.configured << " + " << row.value;
  }
}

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
