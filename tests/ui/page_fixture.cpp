#include "tests/ui/page_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace freshen::testing {

PageFixture::PageFixture() {
  // The packet socket of each test lives in its own folder.
  const std::string runtime = release.tree.Root() + "run";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  release.settings.pageUrl = "file:///nowhere/page.html";
}

PageDialog& PageFixture::Create() {
  struct NoEvents : platform::WindowEvents {};
  static NoEvents noEvents;
  parent = std::make_unique<FakeWindow>(platform, noEvents, platform::Rect{0, 0, 500, 370}, false);
  page = std::make_unique<PageDialog>(platform, release.settings, host);
  EXPECT_TRUE(page->Create(*parent));
  return *page;
}

void PageFixture::WaitForRunEnd() {
  ASSERT_TRUE(platform.RunUntil([this] { return host.finished; }, 30000)) << "the update run did not end";
}

std::vector<FakeBrowser::Call> PageFixture::CallsOf(const std::string& function) {
  std::vector<FakeBrowser::Call> found;
  for (const auto& call : calls()) {
    if (call.function == function) found.push_back(call);
  }
  return found;
}

}  // namespace freshen::testing
