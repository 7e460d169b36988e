/*
 * Reads what the X server currently shows, for tests that check windows and pixels. Each free
 * function opens its own Connection from $DISPLAY, queries, and closes it on return, so calls
 * share no state and each sees the server as it is now. TopLevelFrame and TitleUnderPointer look
 * only at direct children of the root window and match them by WM_NAME through TitleOf.
 * ScreenPixel and SaveScreen copy rectangles of the root window and turn each pixel into 0xRRGGBB
 * through Rgb. Desktop differs from the functions: it keeps its connection open for its whole
 * life, because closing the connection would take its window away by default.
 */
#include "tests/window/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

namespace freshen::testing {
namespace {

// One connection per call: each helper sees the server as it is now.
struct Connection {
  // XOpenDisplay(nullptr) uses $DISPLAY; display stays null when no server can be reached, and
  // every caller checks that before any other call.
  Connection() : display(XOpenDisplay(nullptr)) {}
  ~Connection() {
    // Only a connection that actually opened is closed.
    if (display) XCloseDisplay(display);
  }
  // Copying is deleted so the display is closed exactly once.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* display;
};

// Returns the WM_NAME bytes as they are, with no encoding conversion; an absent property or a
// failed read gives "".
std::string TitleOf(Display* display, ::Window window) {
  XTextProperty name{};
  if (XGetWMName(display, window, &name) == 0 || name.value == nullptr) return {};
  // The length comes from nitems, not from a terminating zero, so the string holds exactly the
  // property's bytes.
  std::string title(reinterpret_cast<const char*>(name.value), name.nitems);
  XFree(name.value);
  return title;
}

// Shifts each channel mask down to bit 0 and keeps that channel of the pixel. Example: for
// green_mask 0x00FF00 the loop shifts 8 times, so pixel 0x123456 gives (0x123456 >> 8) & 0xFF =
// 0x34.
uint32_t Rgb(XImage* image, int x, int y) {
  const unsigned long pixel = XGetPixel(image, x, y);
  const auto channel = [pixel](unsigned long mask) {
    int shift = 0;
    // The `mask &&` test ends the loop on a zero mask, and that channel then reads as 0.
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<uint32_t>((pixel >> shift) & mask);
  };
  return channel(image->red_mask) << 16 | channel(image->green_mask) << 8 | channel(image->blue_mask);
}

}  // namespace

// Goes through the root's children in XQueryTree's order, from bottom to top, and stops at the
// first viewable one whose title matches exactly.
std::optional<ScreenBox> TopLevelFrame(const std::string& title) {
  Connection connection;
  Display* display = connection.display;
  if (!display) return std::nullopt;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  // When XQueryTree fails, nothing was allocated, so it returns at once.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<ScreenBox> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    // A window that is unmapped, or that sits inside an unmapped ancestor, is not IsViewable and
    // is skipped, as is one whose attributes cannot be read.
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        TitleOf(display, children[i]) == title) {
      found = ScreenBox{attributes.x, attributes.y, attributes.width, attributes.height, attributes.depth};
    }
  }
  // The list is freed whether or not a match was found; it is null when the root has no children.
  if (children) XFree(children);
  return found;
}

// Gives the default screen's size with origin 0,0 and depth 0, or all zeros when no display opens.
ScreenBox ScreenSize() {
  Connection connection;
  if (!connection.display) return {};
  const int screen = DefaultScreen(connection.display);
  return {0, 0, DisplayWidth(connection.display, screen), DisplayHeight(connection.display, screen), 0};
}

// Gives 0 both on failure and for a black pixel, so a caller cannot tell the two apart.
uint32_t ScreenPixel(int x, int y) {
  Connection connection;
  if (!connection.display) return 0;
  // AllPlanes with ZPixmap makes XGetPixel return whole pixel values that the visual's masks can
  // split; a point outside the root makes XGetImage return null.
  XImage* image = XGetImage(connection.display, DefaultRootWindow(connection.display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  const uint32_t rgb = Rgb(image, 0, 0);
  XDestroyImage(image);
  return rgb;
}

// The box is in root coordinates and must lie on the screen, or XGetImage fails and the result is
// false.
bool SaveScreen(const ScreenBox& box, const std::string& pngPath) {
  Connection connection;
  if (!connection.display) return false;
  XImage* image = XGetImage(connection.display, DefaultRootWindow(connection.display), box.x, box.y,
                            static_cast<unsigned>(box.width), static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
  if (!image) return false;
  // Packed RGB with 3 bytes per pixel and no row padding: in a 4×2 box, pixel (1,1) starts at
  // (1*4+1)*3 = 15 of 24 bytes.
  std::vector<guchar> pixels(static_cast<size_t>(box.width) * box.height * 3);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      const uint32_t rgb = Rgb(image, x, y);
      guchar* at = &pixels[(static_cast<size_t>(y) * box.width + x) * 3];
      at[0] = static_cast<guchar>(rgb >> 16);
      at[1] = static_cast<guchar>(rgb >> 8);
      at[2] = static_cast<guchar>(rgb);
    }
  }
  // The image can go before saving, because every pixel has already been copied into `pixels`.
  XDestroyImage(image);
  // gdk_pixbuf_new_from_data wraps the buffer without copying it, so `pixels` must outlive
  // `picture`; the unref below runs before the vector is destroyed.
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, box.width, box.height,
                                                box.width * 3, nullptr, nullptr);
  const gboolean saved = gdk_pixbuf_save(picture, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

// Moves the real pointer, which stays at (x, y) afterwards, then asks which child of the root
// contains it.
std::string TitleUnderPointer(int x, int y) {
  Connection connection;
  Display* display = connection.display;
  if (!display) return {};
  const ::Window root = DefaultRootWindow(display);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
  // XSync waits until the server has done the warp, so the query below sees the new position.
  XSync(display, False);
  ::Window rootReturn = 0;
  ::Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  // child is None when the pointer is over the root itself, which gives "".
  return child ? TitleOf(display, child) : std::string();
}

bool CompositorRunning() {
  Connection connection;
  if (!connection.display) return false;
  // Builds the per-screen selection name; screen 0 gives "_NET_WM_CM_S0".
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(connection.display));
  // Passing False creates the atom if it is missing; with no owner, the result is false.
  return XGetSelectionOwner(connection.display, XInternAtom(connection.display, name.c_str(), False)) != None;
}

Desktop::Desktop(uint32_t rgb) : display_(XOpenDisplay(nullptr)), window_(0) {
  auto* display = static_cast<Display*>(display_);
  // With no display, window_ stays 0 and the destructor returns early.
  if (!display) return;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // override_redirect keeps a window manager from reparenting, decorating or moving the window, so
  // it covers the screen exactly from 0,0.
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;  // a TrueColor screen of depth 24: 0xRRGGBB as it stands
  window_ =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                    static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  // The title lets TopLevelFrame and TitleUnderPointer find this window by kTitle.
  XStoreName(display, window_, kTitle);
  XSelectInput(display, window_, ButtonPressMask);
  XMapWindow(display, window_);
  // Lowering after mapping puts the window below every other child of the root.
  XLowerWindow(display, window_);
  // Makes sure the server has created, mapped and lowered the window before the constructor
  // returns.
  XSync(display, False);
}

Desktop::~Desktop() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

}  // namespace freshen::testing
