// Launch parameters and the application object.

#include <gtest/gtest.h>

#include "app/launch_params.h"
#include "app/updater_app.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/release_fixture.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

// One case for ExtractValue: the text to search, the key, and the value expected back.
struct ExtractRow {
  const char* name;
  std::string text;
  std::string key;
  std::string expected;
};

TEST(LaunchParamsTest, ExtractValueTakesTheTextUpToTheTerminator) {
  // These rows pin down the search rules. The first occurrence of the key counts wherever it
  // stands, even inside a word or inside another key's value, and the value runs up to the next
  // ';'. No trimming or unquoting is done, and when no ';' follows the key the result is empty.
  const std::vector<ExtractRow> rows = {
      {"plain", "-u=alice; -srv=x;", "-u=", "alice"},
      {"empty text", "", "-u=", ""},
      {"missing key", "-srv=x;", "-u=", ""},
      {"key then terminator", "-u=; rest", "-u=", ""},
      {"no terminator after the key", "-u=alice", "-u=", ""},
      {"first occurrence wins", "-u=a; -u=b;", "-u=", "a"},
      {"inside a longer word", "x-u=in;", "-u=", "in"},
      {"inside another key's value", "-srv=-u=nested;;", "-u=", "nested"},
      {"terminator before the key is ignored", "; -u=v;", "-u=", "v"},
      {"not trimmed or unquoted", "-u= \"a b\" ;", "-u=", " \"a b\" "},
      {"case-sensitive", "-U=a;", "-u=", ""},
      {"terminator of the next value", "-u=a -srv=b;", "-u=", "a -srv=b"},
  };
  // Each row's name is streamed so that a failure says which case broke.
  for (const ExtractRow& row : rows) EXPECT_EQ(ExtractValue(row.text, row.key), row.expected) << row.name;
}

TEST(LaunchParamsTest, ParseFillsTheThreeValuesAndTheWholeLine) {
  LaunchParams params;
  // The keys come in a different order from the fields. -u= fills firstValue, -srv= fills
  // secondValue and -ses= fills thirdValue.
  params.Parse("-ses=s1; -u=me; -srv=http://h/;");
  EXPECT_EQ(params.commandLine, "-ses=s1; -u=me; -srv=http://h/;");
  EXPECT_EQ(params.firstValue, "me");
  EXPECT_EQ(params.secondValue, "http://h/");
  EXPECT_EQ(params.thirdValue, "s1");
  EXPECT_TRUE(params.spareValue.empty());

  LaunchParams empty;
  // An empty line leaves every field empty, the stored command line included.
  empty.Parse("");
  for (const std::string* field :
       {&empty.firstValue, &empty.commandLine, &empty.secondValue, &empty.thirdValue, &empty.spareValue}) {
    EXPECT_TRUE(field->empty());
  }
}

TEST(LaunchParamsTest, CommandLineIsTheArgumentsAfterTheProgramName) {
  char program[] = "freshen";
  char first[] = "-u=me;";
  char second[] = "two words";
  // As in a real main, argv ends with a null. The arguments after argv[0] are joined with single
  // spaces, and the one holding a space is not quoted. With argc 1 the result is empty.
  char* argv[] = {program, first, second, nullptr};
  EXPECT_EQ(JoinCommandLine(3, argv), "-u=me; two words");
  EXPECT_EQ(JoinCommandLine(1, argv), "");
}

TEST(UpdaterAppTest, RunsTheHostWindowToItsEndAndAlwaysReturnsFalse) {
  ReleaseFixture release;
  struct Ending {
    const char* name;
    bool failHost;
    bool quitByPage;
    int status;
  };
  // Two endings are covered. In the first, the run fails and the page's close link posts a quit,
  // giving the failed status. In the second, the host window cannot be made, giving the usage
  // status with no quit posted.
  for (const Ending& ending : {Ending{"page quits after the failed run", false, true, kExitFailed},
                               Ending{"host cannot be made", true, false, kExitUsage}}) {
    FakePlatform platform;
    platform.failHostWindow = ending.failHost;
    UpdaterApp app(platform, release.settings);
    // The fake platform calls this from the app's loop. The body first waits, with a limit of
    // 30000, for the update window to report that it has finished.
    platform.whenLoopRuns = [&] {
      ASSERT_NE(app.mainWindow(), nullptr);
      // The server has no release: the run fails, then the page's close link ends the client.
      ASSERT_TRUE(platform.RunUntil([&] { return app.mainWindow()->IsUpdateFinished(); }, 30000));
      bool cancel = false;
      // Navigating to the freshen:close fragment is what posts the quit that QuitPosted checks
      // below.
      platform.page->browserEvents->OnBeforeNavigate("file:///p#freshen:close", cancel);
    };
    EXPECT_EQ(app.mainWindow(), nullptr) << ending.name;
    // InitInstance returns false in both endings, after the loop has run or after the host window
    // failed.
    EXPECT_FALSE(app.InitInstance("-u=me; -srv=s;")) << ending.name;
    EXPECT_EQ(app.params().firstValue, "me") << ending.name;
    // ExitInstance hands back the run's exit status, and the window is gone afterwards.
    EXPECT_EQ(app.ExitInstance(), ending.status) << ending.name;
    EXPECT_EQ(app.mainWindow(), nullptr) << ending.name;
    EXPECT_EQ(platform.QuitPosted(), ending.quitByPage) << ending.name;
  }
}

}  // namespace
}  // namespace freshen::testing
