#pragma once
// A page window on the fake platform, its worker running a real update run
// against a loopback server (unpublished unless a test publishes a release,
// so the run fails), and the page's events raised as the platform raises them.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/support/release_fixture.h"
#include "ui/client_start.h"
#include "ui/page_dialog.h"

namespace freshen::testing {

class PageFixture {
 public:
  PageFixture();
  // Lets a held run go first, so the server can stop.
  ~PageFixture();

  // Creates the page window and starts its run.
  PageDialog& Create();
  // Before Create: the run stays unfinished, its manifest request waiting
  // until LetRunEnd (or the fixture goes); then the server answers 503.
  void HoldRun();
  void LetRunEnd();
  // Runs posted work until the run's end has reached the page.
  void WaitForRunEnd();

  // The page's events, as the platform delivers them.
  void Timer(int id) { window().events.OnTimer(id); }
  // Returns whether the navigation was cancelled.
  bool Navigate(const std::string& url);
  // `cancel` starts as the platform starts it; returns it as the page left it.
  bool NewWindow(const std::string& url, bool cancel = true);

  FakeWindow& window() { return *platform.page; }
  std::vector<FakeBrowser::Call>& calls() { return platform.page->fakeBrowser()->calls; }
  // The calls of one script function, in order.
  std::vector<FakeBrowser::Call> CallsOf(const std::string& function);
  // The arguments of every started program, in order.
  std::vector<std::vector<std::string>> StartedArguments() const;

  ReleaseFixture release;
  ClientStart start;  // how the client was started; read by Create
  FakePlatform platform;
  std::unique_ptr<FakeWindow> parent;
  std::unique_ptr<PageDialog> page;  // last: it goes first

 private:
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace freshen::testing
