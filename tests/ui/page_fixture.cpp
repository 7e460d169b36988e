/*
 * Builds a page window on the fake platform for one test, with a real update run against the
 * release fixture's loopback server. The constructor gives each fixture its own runtime folder
 * through XDG_RUNTIME_DIR and sets the page URL; Create makes the parent and the page window and
 * starts the run. HoldRun replaces the manifest handler with one that waits on a shared flag, for
 * at most about 30 s, and then answers 503; LetRunEnd and the destructor clear that flag. The
 * event helpers raise the fake window's browser events and return the cancel flag as the page left
 * it.
 */
#include "tests/ui/page_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace freshen::testing {
namespace {

struct NoEvents : platform::WindowEvents {};

}  // namespace

PageFixture::PageFixture() {
  // The packet socket of each test lives in its own folder.
  const std::string runtime = release.tree.Root() + "run";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  release.settings.pageUrl = "file:///nowhere/page.html";
}

PageFixture::~PageFixture() { LetRunEnd(); }

PageDialog& PageFixture::Create() {
  // Static, so it outlives every parent window made from it.
  static NoEvents noEvents;
  parent = std::make_unique<FakeWindow>(platform, noEvents, platform::Rect{0, 0, 500, 370}, false);
  page = std::make_unique<PageDialog>(platform, release.settings, start);
  EXPECT_TRUE(page->Create(*parent));
  return *page;
}

void PageFixture::HoldRun() {
  *held_ = true;
  // The handler keeps its own share of the flag, so the flag stays alive on the server's thread
  // even after the fixture is gone.
  release.server.HandleWith("/manifest.txt", [held = held_](const httplib::Request&, httplib::Response& response) {
    for (int i = 0; i < 30000 && held->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    response.status = 503;
  });
}

void PageFixture::LetRunEnd() { *held_ = false; }

void PageFixture::WaitForRunEnd() {
  // Gives up after 30 s of running posted work.
  ASSERT_TRUE(platform.RunUntil([this] { return page->run().outcome().has_value(); }, 30000))
      << "the update run did not end";
}

bool PageFixture::Navigate(const std::string& url) {
  bool cancel = false;
  window().browserEvents->OnBeforeNavigate(url, cancel);
  return cancel;
}

bool PageFixture::NewWindow(const std::string& url, bool cancel) {
  window().browserEvents->OnNewWindow(url, cancel);
  return cancel;
}

std::vector<FakeBrowser::Call> PageFixture::CallsOf(const std::string& function) {
  std::vector<FakeBrowser::Call> found;
  for (const auto& call : calls()) {
    if (call.function == function) found.push_back(call);
  }
  return found;
}

std::vector<std::vector<std::string>> PageFixture::StartedArguments() const {
  std::vector<std::vector<std::string>> arguments;
  for (const FakePlatform::Started& started : platform.started) arguments.push_back(started.args);
  return arguments;
}

}  // namespace freshen::testing
