#pragma once
// The thin layer between the window logic and the desktop: windows, timers,
// posting onto the UI thread, message boxes, the embedded browser, processes
// and the desktop's URI opener. Two implementations: platform/gtk/ (GTK 3 +
// WebKitGTK, the only code that includes their headers) and the recording fake
// of the tests.
//
// Threads: everything here is for the UI thread, except Poster::Post, which any
// thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/status.h"

namespace freshen::platform {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class ShowCommand { kShow, kHide, kMinimize };

enum class BoxButtons { kOk, kYesNo };
enum class BoxIcon { kNone, kInformation, kQuestion, kError };
enum class BoxAnswer { kOk, kYes, kNo };

struct MessageBoxSpec {
  std::string text;
  BoxButtons buttons = BoxButtons::kOk;
  BoxIcon icon = BoxIcon::kNone;
  bool defaultNo = false;  // Yes/No boxes: No is the default button
  friend bool operator==(const MessageBoxSpec&, const MessageBoxSpec&) = default;
};

// Input that reaches a window before its own handling; a handler that returns
// true has consumed it.
enum class Key { kEscape, kOther };

// Control ids inside a page window.
constexpr int kBrowserControl = 1000;
constexpr int kHoverControlA = 1001;
constexpr int kHoverControlB = 1002;

// What a window tells its owner. UI thread only; exceptions must not escape.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual bool OnKeyDown(Key) { return false; }
  // The window manager's close (its button, Alt+F4, a taskbar's close, another
  // program's WM_DELETE_WINDOW): the only way a close reaches a window; it
  // never closes the window by itself.
  virtual void OnCloseRequest() {}
  virtual void OnButtonDown(Point) {}  // left button, client coordinates
  virtual void OnMoved() {}
  virtual void OnTimer(int) {}
};

// What the embedded browser tells its owner. UI thread only.
class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;
  // Before every navigation of the main frame, the first one included.
  virtual void OnBeforeNavigate(const std::string& url, bool& cancel) = 0;
  // The page asks for a new window (window.open or a link with a target).
  // `cancel` starts true: a window opens only when the handler clears it.
  virtual void OnNewWindow(const std::string& url, bool& cancel) = 0;
  // The main frame's document has loaded.
  virtual void OnLoaded(const std::string& /*url*/) {}
  // The main frame's page could not be loaded (unreachable, no such file, an
  // HTTP error status); `reason` says why, for a person. A load the client
  // cancelled itself is not reported. True when the handler loads another page;
  // otherwise the browser shows its own error page.
  virtual bool OnLoadFailed(const std::string& /*url*/, const std::string& /*reason*/) { return false; }
  // The document's title (its <title>), empty when it has none.
  virtual void OnTitleChanged(const std::string& /*title*/) {}
};

// Hands work to the UI thread from any thread. Work posted after the window is
// gone is dropped without running (its captures are destroyed all the same).
class Poster {
 public:
  virtual ~Poster() = default;
  virtual void Post(std::function<void()> task) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  // Loads `url` without adding a history entry.
  virtual void Navigate(const std::string& url) = 0;
  virtual void SetVisible(bool visible) = 0;
  // Calls the page's global function `name` with `args` as string literals
  // (JSON-escaped, see BuildFunctionCall) when the page defines it; nothing
  // otherwise. Fire and forget.
  virtual void CallFunction(const std::string& name, const std::vector<std::string>& args) = 0;
  // Runs `script` and hands its result, as text, to `done` on the UI thread
  // ("" when it failed). For tests and diagnostics.
  virtual void Evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
};

class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  virtual void Show(ShowCommand command) = 0;
  virtual bool IsVisible() const = 0;
  // Top-level windows: outer position on the screen and client size. Child
  // windows: position in the parent's client area. Repaints.
  virtual void Move(const Rect& rect) = 0;
  // Changes the client size and keeps the position. A top-level window that was
  // never moved is placed by the desktop when it is first shown: centred on the
  // monitor that holds the pointer.
  virtual void Resize(int width, int height) = 0;
  virtual Rect Frame() const = 0;
  // The title of the top-level window (a page window's: of the one that holds it).
  virtual void SetTitle(const std::string& title) = 0;
  // Removes the window manager's close button (the window menu's close command).
  virtual void RemoveCloseCommand() = 0;
  // Starts moving the window with the mouse, as if its title bar had been grabbed.
  virtual void BeginMoveDrag(Point clientPoint) = 0;

  // Timers by id; setting a running id restarts it, killing an idle id is no error.
  virtual void SetTimer(int id, int periodMs) = 0;
  virtual void KillTimer(int id) = 0;

  // Keyboard focus by control id (0: the window itself; -1: elsewhere).
  virtual int FocusedControl() const = 0;
  virtual void FocusControl(int id) = 0;
  virtual bool HasControl(int id) const = 0;
  // The control under the mouse pointer (0: none of this window's controls).
  virtual int ControlUnderCursor() const = 0;

  virtual std::shared_ptr<Poster> poster() = 0;
  // The page window's browser; null for other windows.
  virtual Browser* browser() = 0;

  // Saves what the window shows as a PNG (tests, screenshots).
  virtual Status SaveSnapshot(const std::string& pngPath) = 0;
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform() = default;

  // A top-level window whose client area is `clientSize` (x, y ignored).
  virtual std::unique_ptr<Window> CreateHostWindow(WindowEvents& events, const Rect& clientSize) = 0;
  // A child of `parent` at `rect` holding the browser (control 1000) at its
  // origin. Null when it cannot be created.
  virtual std::unique_ptr<Window> CreatePageWindow(Window& parent, WindowEvents& events, BrowserEvents& browserEvents,
                                                   const Rect& rect) = 0;

  // Modal; returns when the person answered. `owner` may be null.
  virtual BoxAnswer MessageBox(Window* owner, const MessageBoxSpec& box) = 0;

  // The UI loop: runs until PostQuit.
  virtual void RunLoop() = 0;
  virtual void PostQuit(int exitCode) = 0;
  virtual bool QuitPosted() const = 0;
  virtual int ExitCode() const = 0;
  // Runs the loop until `done` holds, a quit is posted or `timeoutMs` passed;
  // returns whether `done` held. For tests and the demo.
  virtual bool RunUntil(const std::function<bool()>& done, int timeoutMs) = 0;

  // Starts `program` with `args` (argv[1..], no shell) in `workingDirectory`;
  // does not wait for it.
  virtual Status StartProcess(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workingDirectory) = 0;

  // Opens `uri` with the desktop's default handler; only http, https and mailto
  // are ever passed on, anything else fails without reaching the desktop.
  Status OpenUri(const std::string& uri);

 protected:
  virtual Status OpenUriImpl(const std::string& uri) = 0;
};

// Whether the desktop may be asked to open `uri`: http, https and mailto only.
bool IsOpenableUri(const std::string& uri);

// `text` as a JSON string literal: quotes, backslashes, control characters and
// U+2028/U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& text);

// A script that calls the global function `name` with `args` as string
// literals when the page defines such a function, and does nothing otherwise.
std::string BuildFunctionCall(const std::string& name, const std::vector<std::string>& args);

}  // namespace freshen::platform
