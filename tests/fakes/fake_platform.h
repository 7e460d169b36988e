#pragma once
// A recording platform for unit tests of the window logic: windows remember
// what was done to them, message boxes are recorded and answered from a queue,
// processes and opened links are recorded instead of started. Work posted from
// any thread waits in a queue until the test (or RunUntil) runs it.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace freshen::testing {

class FakePlatform;

class FakePoster : public platform::Poster {
 public:
  void Post(std::function<void()> task) override;
  // UI thread: runs what is queued (and what that queues); returns how many ran.
  int RunAll();
  void Close();
  size_t pending();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

class FakeBrowser : public platform::Browser {
 public:
  struct Call {
    std::string function;
    std::vector<std::string> args;
    friend bool operator==(const Call&, const Call&) = default;
  };

  void Navigate(const std::string& url) override { navigations.push_back(url); }
  void SetVisible(bool shown) override { visible = shown; }
  void CallFunction(const std::string& name, const std::vector<std::string>& args) override {
    calls.push_back({name, args});
  }
  void Evaluate(const std::string&, std::function<void(std::string)> done) override { done(""); }

  std::vector<std::string> navigations;
  bool visible = true;
  std::vector<Call> calls;
};

class FakeWindow : public platform::Window {
 public:
  FakeWindow(FakePlatform& platform, platform::WindowEvents& events, const platform::Rect& frame, bool withBrowser);
  ~FakeWindow() override;

  void Show(platform::ShowCommand command) override;
  bool IsVisible() const override { return visible; }
  void Move(const platform::Rect& rect) override;
  void Resize(int width, int height) override {
    frame.width = width;
    frame.height = height;
  }
  platform::Rect Frame() const override { return frame; }
  void SetTitle(const std::string& text) override { title = text; }
  void RemoveCloseCommand() override { closeCommandRemoved = true; }
  void BeginMoveDrag(platform::Point point) override { drags.push_back(point); }
  void SetTimer(int id, int periodMs) override { timers[id] = periodMs; }
  void KillTimer(int id) override;
  int FocusedControl() const override { return focused; }
  void FocusControl(int id) override;
  bool HasControl(int id) const override { return controls.count(id) > 0; }
  int ControlUnderCursor() const override { return underCursor; }
  std::shared_ptr<platform::Poster> poster() override { return poster_; }
  platform::Browser* browser() override { return browser_.get(); }
  Status SaveSnapshot(const std::string&) override { return Status::Fail("a fake window has no pixels"); }

  FakeBrowser* fakeBrowser() { return browser_.get(); }
  FakePoster& fakePoster() { return *poster_; }

  // Where the window's events go, to be raised by a test as the platform would.
  platform::WindowEvents& events;
  platform::BrowserEvents* browserEvents = nullptr;  // page windows only
  bool visible = false;
  std::vector<platform::ShowCommand> shows;
  platform::Rect frame;
  std::vector<platform::Rect> moves;
  std::string title;
  bool closeCommandRemoved = false;
  std::vector<platform::Point> drags;
  std::map<int, int> timers;  // id -> period of the running ones
  std::vector<int> killed;
  int focused = 0;
  std::vector<int> focusChanges;
  std::set<int> controls;
  int underCursor = 0;

 private:
  FakePlatform& platform_;
  std::shared_ptr<FakePoster> poster_ = std::make_shared<FakePoster>();
  std::unique_ptr<FakeBrowser> browser_;
};

class FakePlatform : public platform::Platform {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> args;
    std::string workingDirectory;
  };

  std::unique_ptr<platform::Window> CreateHostWindow(platform::WindowEvents& events,
                                                     const platform::Rect& clientSize) override;
  std::unique_ptr<platform::Window> CreatePageWindow(platform::Window& parent, platform::WindowEvents& events,
                                                     platform::BrowserEvents& browserEvents,
                                                     const platform::Rect& rect) override;
  platform::BoxAnswer MessageBox(platform::Window* owner, const platform::MessageBoxSpec& box) override;
  void RunLoop() override;
  void PostQuit(int exitCode) override;
  bool QuitPosted() const override { return quitCount > 0; }
  int ExitCode() const override { return exitCode_; }
  bool RunUntil(const std::function<bool()>& done, int timeoutMs) override;
  Status StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingDirectory) override;

  // Runs every window's posted work once round; returns how many tasks ran.
  int RunPosted();

  FakeWindow* host = nullptr;  // the last ones made (null once gone)
  FakeWindow* page = nullptr;
  bool failHostWindow = false;
  bool failPageWindow = false;

  std::vector<platform::MessageBoxSpec> boxes;
  std::deque<platform::BoxAnswer> answers;  // Yes/No boxes take the next one; kNo when empty
  std::function<void(const platform::MessageBoxSpec&)> whileBoxShows;
  std::vector<Started> started;
  Status startResult = Status::Ok();
  std::vector<std::string> opened;
  int quitCount = 0;
  std::function<void()> whenLoopRuns;  // called once RunLoop starts

 private:
  friend class FakeWindow;
  Status OpenUriImpl(const std::string& uri) override;
  void Forget(FakeWindow* window);

  std::vector<FakeWindow*> windows_;
  int exitCode_ = 0;
};

}  // namespace freshen::testing
