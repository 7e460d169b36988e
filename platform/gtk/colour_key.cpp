/*
 * Shapes a top-level window so that parts of a web page drawn fully transparent or in the exact
 * key colour show what is below and let clicks through. Loading the page and each later draw of
 * the view call Request, which takes an asynchronous snapshot of the visible page. OnSnapshot
 * turns the image into a region with SeeThroughRegion, and Apply subtracts that region from the
 * host's area and sets the result as both bounding shape and input shape. Only one snapshot runs
 * at a time. A gap timer after each one delays the next, and draws that happen meanwhile are
 * remembered in redrawnSince_ for OnGapOver to act on.
 */
#include "platform/gtk/colour_key.h"

#include <cstdint>
#include <vector>

namespace freshen::platform {
namespace {

// Packs opaque alpha and kKeyLevel into red, green and blue in cairo's native ARGB32 word layout:
// with kKeyLevel 0x60 this is 0xFF606060.
constexpr uint32_t kKeyPixel = 0xFF000000u | (uint32_t{kKeyLevel} << 16) | (uint32_t{kKeyLevel} << 8) | kKeyLevel;

// Only alpha exactly zero or the exact opaque key pixel counts, so partly transparent pixels and
// near-key colours stay in the window.
bool SeeThrough(uint32_t pixel) { return (pixel >> 24) == 0 || pixel == kKeyPixel; }

}  // namespace

// Walks each row and records each maximal run of see-through pixels as a one-pixel-tall rectangle.
// For example, a row 3 reading opaque, clear, clear, opaque, clear gives {1,3,2,1} and {4,3,1,1}.
// Null data or any other format gives an empty region.
cairo_region_t* SeeThroughRegion(cairo_surface_t* image) {
  // Flushing makes sure any pending drawing is in the pixel data before it is read.
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<cairo_rectangle_int_t> runs;
  if (data && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
    for (int y = 0; y < height; ++y) {
      // Rows are found by stride, which can exceed width*4.
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < width;) {
        if (!SeeThrough(row[x])) {
          ++x;
          continue;
        }
        const int start = x;
        while (x < width && SeeThrough(row[x])) ++x;
        runs.push_back({start, y, x - start, 1});
      }
    }
  }
  return cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
}

// The draw handler is connected after the default so it runs once the view has painted.
ColourKey::ColourKey(GtkWidget* host, WebKitWebView* view)
    : host_(host),
      view_(view),
      cancellable_(g_cancellable_new()) {
  g_signal_connect_after(view_, "draw", G_CALLBACK(OnViewDrawn), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
}

// Cancelling first makes a pending OnSnapshot return on the cancelled error before it touches this
// object.
ColourKey::~ColourKey() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (gap_) g_source_remove(gap_);
  if (shape_) cairo_region_destroy(shape_);
}

bool ColourKey::Composited(GtkWidget* anyWidget) { return gdk_screen_is_composited(gtk_widget_get_screen(anyWidget)); }

// Draws before the first finished load are ignored. FALSE leaves the draw signal to go on.
gboolean ColourKey::OnViewDrawn(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<ColourKey*>(data);
  if (self->loaded_) self->Request();
  return FALSE;
}

void ColourKey::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<ColourKey*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->loaded_ = true;
  self->Request();
}

// The timer ends after each run. gap_ is cleared before Request, which otherwise would see a
// running gap and only mark redrawnSince_.
gboolean ColourKey::OnGapOver(gpointer data) {
  auto* self = static_cast<ColourKey*>(data);
  self->gap_ = 0;
  // What is cut from the window is never drawn, so a change there shows in no
  // draw: while the window is shaped, the page is looked at again regardless.
  if (self->redrawnSince_ || self->shape_) self->Request();
  return G_SOURCE_REMOVE;
}

// While a snapshot runs or the gap lasts, the request is only remembered, for OnGapOver to replay.
// The transparent-background option keeps the page's transparent pixels at alpha zero in the
// image.
void ColourKey::Request() {
  if (inFlight_ || gap_) {
    redrawnSince_ = true;
    return;
  }
  inFlight_ = true;
  redrawnSince_ = false;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               cancellable_, OnSnapshot, this);
}

// inFlight_ is cleared and the gap started even when the snapshot failed without an image, so a
// later draw can try again after the gap.
void ColourKey::OnSnapshot(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the window is gone
  }
  auto* self = static_cast<ColourKey*>(data);
  self->inFlight_ = false;
  if (image) {
    cairo_region_t* seeThrough = SeeThroughRegion(image);
    cairo_surface_destroy(image);
    self->Apply(seeThrough);
    cairo_region_destroy(seeThrough);
  }
  self->gap_ = g_timeout_add(kSnapshotGapMs, OnGapOver, self);
}

// An empty region removes any shape. Otherwise the region is moved from view to host coordinates:
// with the view at (0,40), a run {10,0,5,1} becomes {10,40,5,1}. It is then cut from the host's
// whole allocation. shape_ owns the last region set and is replaced only when the new one differs.
void ColourKey::Apply(cairo_region_t* seeThrough) {
  if (cairo_region_is_empty(seeThrough)) {
    if (shape_) {
      gtk_widget_shape_combine_region(host_, nullptr);
      gtk_widget_input_shape_combine_region(host_, nullptr);
      cairo_region_destroy(shape_);
      shape_ = nullptr;
    }
    return;
  }
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), host_, 0, 0, &x, &y);
  cairo_region_translate(seeThrough, x, y);
  const cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(host_),
                                    gtk_widget_get_allocated_height(host_)};
  cairo_region_t* shape = cairo_region_create_rectangle(&whole);
  cairo_region_subtract(shape, seeThrough);
  if (shape_ && cairo_region_equal(shape_, shape)) {
    cairo_region_destroy(shape);
    return;
  }
  gtk_widget_shape_combine_region(host_, shape);
  gtk_widget_input_shape_combine_region(host_, shape);
  if (shape_) cairo_region_destroy(shape_);
  shape_ = shape;
}

}  // namespace freshen::platform
