#pragma once
// The page window: the client's HTML page in the embedded browser, and its
// life from creation to the client's end. It composes one part per concern:
//   PageRun            the update run it owns, and the run's outcome
//   ScriptBridge       everything the client tells the page
//   NavigationCommands marked URLs and new windows from the page
//   HandOver           the finish sequence, the start of the target program,
//                      and of a verifying client in this one's place
//   PacketReceiver     command packets from other processes
//   PageLoad           which page shows: the configured one, or the bundled
//                      one in its place when it cannot be loaded
// and keeps the window itself, its title, its timers and the hover focus
// (this file).
//
// Threads: UI thread only, except PostSignal. The run's worker reaches the
// window only through PageRun, which posts onto the UI thread.

#include <memory>
#include <string>

#include "platform/platform.h"
#include "services/settings.h"
#include "ui/client_start.h"
#include "ui/hand_over.h"
#include "ui/navigation.h"
#include "ui/packet_receiver.h"
#include "ui/page_control.h"
#include "ui/page_load.h"
#include "ui/page_run.h"
#include "ui/script_bridge.h"

namespace freshen {

class PageDialog : private platform::WindowEvents, private platform::BrowserEvents, private PageControl {
 public:
  // `settings` must outlive the page window; `start` says how this client was
  // started (the run's mode, and what a verify request repeats).
  PageDialog(platform::Platform& platform, const UpdaterSettings& settings, ClientStart start = {});
  PageDialog(const PageDialog&) = delete;
  PageDialog& operator=(const PageDialog&) = delete;
  ~PageDialog() override;

  // Creates the window inside `parent` at the page rectangle, arms the timers,
  // navigates to the page, starts the run and listens for packets. False,
  // after telling the person, when the window cannot be created.
  bool Create(platform::Window& parent);
  // Ends the client: the run is stopped and handed back, the timers go quiet,
  // a quit is posted. Harmless when repeated.
  void Close() override;

  // Null before Create, or when the window could not be made.
  platform::Window* window() override { return window_.get(); }
  const PageRun& run() const { return run_; }
  ScriptBridge& script() { return script_; }
  PacketReceiver& packets() { return packets_; }
  // Any thread, once Create has returned: asks the page's signal function to
  // run on the UI thread.
  void PostSignal();

  // Once the client has ended: the process's exit status (ui/run_end.h). Waits
  // for a worker that is still running, so the run's own result decides, also
  // when the window was closed before its end reached the page. A failed start
  // of the program that was not followed by a good one gives 126 or 127; no
  // run at all (the window could not be made) gives kExitUsage.
  int ExitStatus();

 private:
  // platform::WindowEvents
  void OnTimer(int id) override;
  void FollowFocus(int control, int under);
  // platform::BrowserEvents: navigations are commands, loads and the title the window's.
  void OnBeforeNavigate(const std::string& url, bool& cancel) override;
  void OnNewWindow(const std::string& url, bool& cancel) override;
  void OnLoaded(const std::string& url) override;
  bool OnLoadFailed(const std::string& url, const std::string& reason) override;
  void OnTitleChanged(const std::string& title) override;

  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  bool active_ = true;  // false once closed: timers do nothing from then on
  ScriptBridge script_;
  PageLoad load_;
  PageRun run_;
  HandOver handOver_;
  NavigationCommands navigation_;
  PacketReceiver packets_;
  std::unique_ptr<platform::Window> window_;  // goes first: no event reaches a part that has gone
};

}  // namespace freshen
