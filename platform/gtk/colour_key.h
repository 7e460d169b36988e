#pragma once
// The page's see-through parts: pixels the page leaves transparent, and pixels
// of exactly the key colour #606060, show the desktop behind the window.
//
// With a compositor the host has an RGBA visual and the web view a transparent
// background, so transparent pixels are blended by the compositor. Without one
// the web view's background is the key colour. Either way the key colour is
// opaque on screen, so the window is also shaped: a snapshot of the page gives
// the region of its see-through pixels, which is cut from the window's bounding
// shape (not drawn) and input shape (clicks fall through to what is below).
// The shape follows the page: after it draws, and while the window is shaped
// (the parts cut away never draw), a new snapshot is taken, one at a time and
// at most every kSnapshotGapMs; the shape changes only when the region does.
// An opaque page, once seen, costs a snapshot only when it draws. UI thread only.

#include "platform/gtk/compat.h"

namespace freshen::platform {

// Red, green and blue of the key colour.
inline constexpr guint8 kKeyLevel = 0x60;

// The pixels of `image` (an ARGB32 image surface) that are fully transparent or
// exactly the key colour and opaque, as a region in the image's coordinates.
cairo_region_t* SeeThroughRegion(cairo_surface_t* image);

class ColourKey {
 public:
  static constexpr guint kSnapshotGapMs = 200;

  // `host` is the top-level window and `view` the page's web view inside it;
  // both must outlive the object.
  ColourKey(GtkWidget* host, WebKitWebView* view);
  ColourKey(const ColourKey&) = delete;
  ColourKey& operator=(const ColourKey&) = delete;
  ~ColourKey();

  // Whether the screen had a compositor when the window was made.
  static bool Composited(GtkWidget* anyWidget);

 private:
  static gboolean OnViewDrawn(GtkWidget*, cairo_t*, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnGapOver(gpointer self);
  static void OnSnapshot(GObject* view, GAsyncResult* result, gpointer self);
  void Request();
  void Apply(cairo_region_t* seeThrough);

  GtkWidget* host_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  bool loaded_ = false;  // nothing is cut before a page has loaded: the empty view is no page
  bool inFlight_ = false;
  bool redrawnSince_ = false;
  guint gap_ = 0;
  cairo_region_t* shape_ = nullptr;  // what the window is shaped to; null: not shaped
};

}  // namespace freshen::platform
