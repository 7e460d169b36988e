// freshen itself, which loads its window from freshen-window.so beside it: a
// real update shown in the real window, ended by the page once it has finished.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/program_runner.h"
#include "tests/support/release_fixture.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

TEST(WindowModule, FreshenLoadsItsWindowAndThePageEndsIt) {
  ReleaseFixture release;
  release.Publish({{"readme.txt", "hello"}});
  // The page closes the client once the update has finished: the run's end
  // reached the window, so the module ran it all.
  release.tree.File("page/close.html",
                    "<!doctype html><meta charset=utf-8><script>"
                    "function updateFinished(){location.href='#freshen:close'}</script><body>closing</body>");
  release.tree.File("freshen.toml", "server_url = \"" + release.settings.serverUrl + "\"\nbase_directory = \"" +
                                        release.AppDir() + "\"\npage_url = \"file://" +
                                        release.tree.Path("page/close.html") + "\"\n");
  ::mkdir(release.tree.Path("run").c_str(), 0700);  // the packet socket's folder must be the user's alone
  const ProgramResult result = RunProgram(FRESHEN_PROGRAM, {"-u=someone;"},
                                          {{"FRESHEN_SETTINGS", release.tree.Path("freshen.toml")},
                                           {"XDG_CACHE_HOME", release.tree.Path("cache")},
                                           {"XDG_RUNTIME_DIR", release.tree.Path("run")}});
  EXPECT_EQ(result.exitCode, kExitCurrent) << result.err;
  EXPECT_EQ(result.err.find("cannot show the window"), std::string::npos) << result.err;
  EXPECT_EQ(release.Installed(), (Files{{"readme.txt", "hello"}}));
}

}  // namespace
}  // namespace freshen::testing
