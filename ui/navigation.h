#pragma once
// Commands from the page: navigations to marked URLs (ui/page_protocol.h), and
// new windows, which open in the desktop's browser unless marked to stay in
// the client. The page window's browser reports here. UI thread only.

#include <string>

#include "platform/platform.h"
#include "ui/hand_over.h"
#include "ui/page_control.h"
#include "ui/page_run.h"

namespace freshen {

class NavigationCommands : public platform::BrowserEvents {
 public:
  // All four must outlive the object.
  NavigationCommands(platform::Platform& platform, PageControl& page, const PageRun& run, HandOver& handOver);
  NavigationCommands(const NavigationCommands&) = delete;
  NavigationCommands& operator=(const NavigationCommands&) = delete;

  // The hand-over marker hands over once the run has ended (and cancels the
  // navigation), and before that shows "Please wait"; the verify marker does
  // the same with a verifying client in place of the program; the close marker
  // ends the client; the minimise marker minimises it. The first marker found
  // in that order wins; any other URL goes ahead untouched.
  void OnBeforeNavigate(const std::string& url, bool& cancel) override;
  // In place when the URL carries the in-client marker; otherwise cancelled
  // and, for http, https and mailto only, handed to the desktop.
  void OnNewWindow(const std::string& url, bool& cancel) override;

 private:
  platform::Platform& platform_;
  PageControl& page_;
  const PageRun& run_;
  HandOver& handOver_;
};

}  // namespace freshen
