// The start-up both front ends share: where the settings come from and what a
// bad file leaves behind.

#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_tree.h"

namespace freshen::testing {
namespace {

// One settings case: the file's content, the server URL expected after loading, and whether
// problems are expected.
struct StartupRow {
  const char* name;
  const char* content;  // null: no file there
  std::string serverUrl;
  bool problems;
};

TEST(StartupTest, LoadsTheSettingsNamedByTheEnvironmentOnce) {
  const std::vector<StartupRow> rows = {
      {"a good file", "server_url = \"http://127.0.0.1:9/\"\n", "http://127.0.0.1:9/", false},
      {"no file: the defaults, and a problem that names it", nullptr, "", true},
      {"a malformed file: the defaults and a problem", "server_url = [\n", "", true},
  };
  for (const StartupRow& row : rows) {
    TempTree tree;
    // The variable is set even when no file is written, so the missing-file row points at a path
    // that does not exist.
    if (row.content) tree.File("freshen.toml", row.content);
    ::setenv("FRESHEN_SETTINGS", tree.Path("freshen.toml").c_str(), 1);
    // The constructor reads the variable, so it can be unset right away; the checks below only use
    // what the constructor kept.
    const Startup startup(ProblemEcho::kLogOnly);
    ::unsetenv("FRESHEN_SETTINGS");
    EXPECT_EQ(startup.location(), tree.Path("freshen.toml")) << row.name;
    EXPECT_EQ(startup.settings().serverUrl, row.serverUrl) << row.name;
    EXPECT_EQ(!startup.settings().problems.empty(), row.problems) << row.name;
    // The settings directory is the named file's parent, even when the file is missing or
    // malformed.
    EXPECT_EQ(startup.settings().settingsDirectory, tree.Root()) << row.name;
  }
}

TEST(StartupTest, AnUnknownKeyReachesStderrAlsoWhenTheWindowTellsTheRest) {
  TempTree tree;
  tree.File("freshen.toml", "server_url = \"http://127.0.0.1:9/\"\nbase_dir = \"app\"\n");
  ::setenv("FRESHEN_SETTINGS", tree.Path("freshen.toml").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // kLogOnly still echoes the unknown key to the captured stderr.
  const Startup startup(ProblemEcho::kLogOnly);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("FRESHEN_SETTINGS");
  EXPECT_NE(err.find("unknown setting \"base_dir\" is ignored; did you mean \"base_directory\"?"), std::string::npos)
      << err;
  // An unknown key only draws a warning; it is not recorded among the problems, which stay empty.
  EXPECT_TRUE(startup.settings().problems.empty());
}

}  // namespace
}  // namespace freshen::testing
