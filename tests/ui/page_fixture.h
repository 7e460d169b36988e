#pragma once
// A page window on the fake platform, its worker running a real update run
// against a loopback server (unpublished unless a test publishes a release).

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/support/release_fixture.h"
#include "ui/page_dialog.h"
#include "ui/page_host.h"

namespace freshen::testing {

class FakeHost : public PageHost {
 public:
  bool IsUpdateFinished() const override { return finished; }
  void SetUpdateFinished() override { finished = true; }
  bool finished = false;
};

class PageFixture {
 public:
  PageFixture();

  // Creates the page window and starts its worker.
  PageDialog& Create();
  // Runs posted work until the worker has reported the end of its run.
  void WaitForRunEnd();

  FakeWindow& window() { return *platform.page; }
  std::vector<FakeBrowser::Call>& calls() { return platform.page->fakeBrowser()->calls; }
  // The calls of one script function, in order.
  std::vector<FakeBrowser::Call> CallsOf(const std::string& function);

  ReleaseFixture release;
  FakePlatform platform;
  FakeHost host;
  std::unique_ptr<FakeWindow> parent;
  std::unique_ptr<PageDialog> page;  // last: it goes first
};

}  // namespace freshen::testing
