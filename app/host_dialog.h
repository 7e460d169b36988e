#pragma once
// The main window: holds the page window at the page rectangle, lets the
// person drag it by its client area, and decides how it may be closed: Escape
// is discarded, the window menu has no close command, and a close request asks
// first unless the update has finished. UI thread only.

#include <memory>
#include <string>

#include "platform/platform.h"
#include "services/settings.h"
#include "ui/page_dialog.h"
#include "ui/page_protocol.h"

namespace freshen {

// The two codes of `text_code` that choose the first confirmation text.
inline constexpr char kFirstTextCodes[2][4] = {"enu", "eng"};
inline constexpr char kFirstCloseText[] = "The update is still running. Stop it and close freshen?";
inline constexpr char kSecondCloseText[] = "Stop the update?";

// Until the page gives its own title.
inline constexpr const char* kHostTitle = kWindowTitle;

// The host's client size for a page rectangle: the width takes the top offset
// and the height the left one, as the original layout did.
platform::Rect HostSize(const PageRect& page);

// The confirmation text for a `text_code` setting.
const char* CloseConfirmationText(const std::string& textCode);

class HostDialog : public platform::WindowEvents {
 public:
  // `start` goes to the page window: the run's mode and what a verify request repeats.
  HostDialog(platform::Platform& platform, const UpdaterSettings& settings, ClientStart start = {});
  HostDialog(const HostDialog&) = delete;
  HostDialog& operator=(const HostDialog&) = delete;
  ~HostDialog() override;

  // Creates the window (and the page window in it) and initialises it. False
  // when the host window cannot be made.
  bool Create();
  // Create, show, and run the UI loop until a quit is posted.
  void DoModal();
  // Ends the modal run.
  void OnCancel();

  // Whether the page window's run has ended (its outcome is the page's).
  bool IsUpdateFinished() const { return page_.run().outcome().has_value(); }

  // platform::WindowEvents
  bool OnKeyDown(platform::Key key) override;
  void OnCloseRequest() override;
  void OnButtonDown(platform::Point point) override;
  void OnMoved() override;

  PageDialog& page() { return page_; }
  platform::Window* window() { return window_.get(); }

 private:
  void OnInitDialog();

  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  std::unique_ptr<platform::Window> window_;
  PageDialog page_;  // after window_: it goes first
};

}  // namespace freshen
