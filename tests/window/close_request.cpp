/*
 * Plays a window manager's close button against a client under a bare X server. It opens $DISPLAY
 * and scans the root's direct children for a viewable window whose WM_NAME equals the title
 * exactly. It then sends that window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. The
 * connection is opened and closed within each call, and the result says only whether a window was
 * found and the message sent.
 */
#include "tests/window/close_request.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace freshen::testing {
namespace {

bool Titled(Display* display, ::Window window, const std::string& title) {
  XTextProperty name{};
  if (XGetWMName(display, window, &name) == 0 || name.value == nullptr) return false;
  // The name is compared byte for byte over nitems, so a longer title or one in another encoding
  // does not match.
  const bool same = std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title;
  XFree(name.value);
  return same;
}

// No window manager runs under the test's Xvfb: top-level windows are the root's children.
::Window FindTopLevel(Display* display, const std::string& title) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  ::Window found = 0;
  // The first viewable match ends the scan; unmapped windows with the same title are passed over.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        Titled(display, children[i], title)) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool SendCloseRequest(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const ::Window window = FindTopLevel(display, title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

}  // namespace freshen::testing
