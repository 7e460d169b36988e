/*
 * Fakes of the platform interface that record what is asked of them instead of acting. Each
 * FakeWindow adds itself to its FakePlatform's list of live windows when built and removes itself
 * through Forget when destroyed; `host` and `page` point at the last windows made until those go.
 * Each window owns a FakePoster whose queued tasks run only when the test drains them on its own
 * thread, through RunPosted, RunUntil or RunLoop. Message boxes, started processes and opened
 * links are appended to public vectors for tests to check, and Yes/No boxes are answered from a
 * queue.
 */
#include "tests/fakes/fake_platform.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace freshen::testing {

void FakePoster::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Once closed, posts are dropped silently, so work aimed at a destroyed window never runs.
  if (!closed_) tasks_.push_back(std::move(task));
}

int FakePoster::RunAll() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // The lock is held only while taking a task, so a running task may Post more work, and this
      // same call picks that work up. A Close made by a task stops the loop before the next task.
      if (closed_ || tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t FakePoster::pending() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void FakePoster::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Setting the flag and emptying the queue under one lock means no Post can slip a task in
    // between the two.
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Dropped work is destroyed outside the lock, as the real poster does.
}

FakeWindow::FakeWindow(FakePlatform& platform, platform::WindowEvents& windowEvents, const platform::Rect& rect,
                       bool withBrowser)
    : events(windowEvents),
      frame(rect),
      platform_(platform) {
  if (withBrowser) {
    browser_ = std::make_unique<FakeBrowser>();
    // Registering the browser control makes HasControl answer true for it on page windows only.
    controls.insert(platform::kBrowserControl);
  }
  platform_.windows_.push_back(this);
}

FakeWindow::~FakeWindow() {
  // poster() hands out shared copies, so the poster can outlive its window; closing it first makes
  // any later Post a no-op.
  poster_->Close();
  platform_.Forget(this);
}

void FakeWindow::Show(platform::ShowCommand command) {
  shows.push_back(command);
  visible = command != platform::ShowCommand::kHide;
}

void FakeWindow::Move(const platform::Rect& rect) {
  frame = rect;
  moves.push_back(rect);
}

void FakeWindow::KillTimer(int id) {
  timers.erase(id);
  killed.push_back(id);
}

void FakeWindow::FocusControl(int id) {
  focused = id;
  focusChanges.push_back(id);
}

std::unique_ptr<platform::Window> FakePlatform::CreateHostWindow(platform::WindowEvents& events,
                                                                 const platform::Rect& clientSize) {
  if (failHostWindow) return nullptr;
  auto window =
      std::make_unique<FakeWindow>(*this, events, platform::Rect{100, 80, clientSize.width, clientSize.height}, false);
  host = window.get();
  return window;
}

std::unique_ptr<platform::Window> FakePlatform::CreatePageWindow(platform::Window&, platform::WindowEvents& events,
                                                                 platform::BrowserEvents& browserEvents,
                                                                 const platform::Rect& rect) {
  if (failPageWindow) return nullptr;
  auto window = std::make_unique<FakeWindow>(*this, events, rect, true);
  window->browserEvents = &browserEvents;
  page = window.get();
  return window;
}

platform::BoxAnswer FakePlatform::MessageBox(platform::Window*, const platform::MessageBoxSpec& box) {
  boxes.push_back(box);
  if (whileBoxShows) whileBoxShows(box);
  // OK-only boxes consume no queued answer; any other box takes the next one, and an empty queue
  // answers kNo.
  if (box.buttons == platform::BoxButtons::kOk) return platform::BoxAnswer::kOk;
  if (answers.empty()) return platform::BoxAnswer::kNo;
  const platform::BoxAnswer answer = answers.front();
  answers.pop_front();
  return answer;
}

void FakePlatform::RunLoop() {
  if (whenLoopRuns) whenLoopRuns();
  // The condition never holds, so this drains posted work until a quit is posted or 30 seconds
  // pass.
  RunUntil([] { return false; }, 30000);
}

void FakePlatform::PostQuit(int exitCode) {
  // Only the first quit sets the exit code; later ones are counted but keep the first code.
  if (quitCount++ == 0) exitCode_ = exitCode;
}

int FakePlatform::RunPosted() {
  int ran = 0;
  // A task may destroy a window, and Forget then erases it from `windows_`. Iterating over a copy
  // keeps the loop valid, and the find skips any window destroyed earlier in the same round.
  const std::vector<FakeWindow*> windows = windows_;
  for (FakeWindow* window : windows) {
    if (std::find(windows_.begin(), windows_.end(), window) != windows_.end()) ran += window->fakePoster().RunAll();
  }
  return ran;
}

bool FakePlatform::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    RunPosted();
    // `done` is checked before the quit flag, so a condition met in the same round as a quit still
    // reports success.
    if (done()) return true;
    if (QuitPosted() || std::chrono::steady_clock::now() >= deadline) return false;
    // The short sleep gives other threads time to post before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status FakePlatform::StartProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workingDirectory) {
  started.push_back({program, args, workingDirectory});
  return startResult;
}

Status FakePlatform::OpenUriImpl(const std::string& uri) {
  opened.push_back(uri);
  return Status::Ok();
}

void FakePlatform::Forget(FakeWindow* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  if (host == window) host = nullptr;
  if (page == window) page = nullptr;
}

}  // namespace freshen::testing
