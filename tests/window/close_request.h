#pragma once
// The window manager's side of closing: what its close button, Alt+F4 or a
// taskbar sends to a client. Kept apart because Xlib's macros (Status, Window)
// collide with freshen's names.

#include <string>

namespace freshen::testing {

// Sends WM_DELETE_WINDOW to the viewable top-level window titled `title` on
// $DISPLAY. False when there is no such window or no display.
bool SendCloseRequest(const std::string& title);

}  // namespace freshen::testing
