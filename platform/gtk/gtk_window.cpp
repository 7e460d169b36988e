/*
 * Wraps GTK widgets as platform windows: a top-level host window holding a fixed container, and a
 * page window that is a fixed child area inside that container, holding the browser widget. GTK
 * signal callbacks get the window object as user data and forward to WindowEvents through Guarded,
 * so no std::exception unwinds through a GLib callback. The shared base owns one GLib timeout
 * source per timer id, and owns the poster, which it closes on destruction so queued work is
 * dropped. A page window reaches its host by reference, also in its destructor, so it must go
 * before the host.
 */
#include "platform/gtk/gtk_window.h"

#include <exception>

#include "services/log_line.h"

namespace freshen::platform {
namespace {

// The host's background, matching the bundled page so the margins around it blend in.
constexpr char kHostCss[] = "#freshen-host { background-color: #eef2f8; }";
// The same components as the CSS colour above, scaled to cairo's 0..1 range; OnDraw paints the
// margins with it when the host draws itself.
const GdkRGBA kHostBackground{0xee / 255.0, 0xf2 / 255.0, 0xf8 / 255.0, 1.0};

// The page background without a compositor: the colour key cuts it from the window.
const GdkRGBA kKeyColour{kKeyLevel / 255.0, kKeyLevel / 255.0, kKeyLevel / 255.0, 1.0};
// Used as the web view's background on an RGBA visual, so the page's empty pixels are left to the
// compositor.
const GdkRGBA kTransparent{0, 0, 0, 0};

// Runs a handler inside a GLib callback, logging any std::exception instead of letting it unwind
// through C code; other exception types are not caught here.
template <typename Handler>
void Guarded(const char* what, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    LogError(std::string(what) + " failed: " + error.what());
  }
}

}  // namespace

// One armed timeout: owned by timers_, passed to GLib as the callback data, and removed from GLib
// before it is freed.
struct GtkWindowBase::Timer {
  GtkWindowBase* owner;
  int id;
  guint source = 0;

  static gboolean Fire(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // The handler may kill or re-arm this very timer: nothing of it is used after.
    GtkWindowBase* owner = timer->owner;
    const int id = timer->id;
    Guarded("timer handler", [&] { owner->events_.OnTimer(id); });
    // The source stays armed; a timer stops only through KillTimer, a new SetTimer for its id, or
    // the window's destructor.
    return G_SOURCE_CONTINUE;
  }
};

GtkWindowBase::GtkWindowBase(WindowEvents& events) : events_(events) {}

// Closing the poster first drops any task still queued for this window; then every live source is
// removed so that no timer fires on a freed Timer.
GtkWindowBase::~GtkWindowBase() {
  poster_->Close();
  for (auto& [id, timer] : timers_) g_source_remove(timer->source);
}

// Killing first is what makes a repeated id restart. A period of zero or less becomes 1 ms,
// because the cast to guint would otherwise turn, say, -5 into a huge interval.
void GtkWindowBase::SetTimer(int id, int periodMs) {
  KillTimer(id);
  // The Timer is on the heap so the address handed to GLib stays the same for as long as the map
  // owns it.
  auto timer = std::make_unique<Timer>(Timer{this, id});
  timer->source = g_timeout_add(static_cast<guint>(periodMs > 0 ? periodMs : 1), Timer::Fire, timer.get());
  timers_[id] = std::move(timer);
}

void GtkWindowBase::KillTimer(int id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  g_source_remove(found->second->source);
  timers_.erase(found);
}

// The top-level widget that holds this one; for the host it is its own window.
GtkWindow* GtkWindowBase::toplevel() const { return GTK_WINDOW(gtk_widget_get_toplevel(widget())); }

Status GtkWindowBase::SaveSnapshot(const std::string& pngPath) {
  GtkWidget* shown = widget();
  GdkWindow* window = gtk_widget_get_window(shown);
  // A widget without a GdkWindow, or one that is not drawable, has no pixels to read.
  if (!window || !gtk_widget_is_drawable(shown)) return Status::Fail("the window is not on screen");
  GtkAllocation area;
  gtk_widget_get_allocation(shown, &area);
  // A child's allocation gives its place inside the GdkWindow it draws on; a top-level is read
  // from its own GdkWindow's origin.
  if (gtk_widget_is_toplevel(shown)) area.x = area.y = 0;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, area.x, area.y, area.width, area.height);
  if (!pixels) return Status::Fail("cannot read the window's pixels");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixels, pngPath.c_str(), "png", &error, nullptr);
  // The pixbuf is released before the result is checked, so both the success and the failure path
  // free it.
  g_object_unref(pixels);
  if (!saved) {
    // gdk_pixbuf_save may fail without setting an error; the message is copied before the GError
    // is freed.
    const std::string cause = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Status::Fail("cannot save " + pngPath + ": " + cause);
  }
  return Status::Ok();
}

GtkHostWindow::GtkHostWindow(WindowEvents& events, const Rect& clientSize)
    : GtkWindowBase(events),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      area_(gtk_fixed_new()) {
  // This name is what the #freshen-host selector in kHostCss matches.
  gtk_widget_set_name(window_, "freshen-host");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kHostCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so this one can go.
  g_object_unref(css);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  // Where the desktop would put a new window, unless something moves it first.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Only when ColourKey::Composited reports a compositor and the screen has an RGBA visual does
  // the window paint itself through OnDraw; otherwise GTK draws the CSS background and the page
  // relies on the colour key.
  if (ColourKey::Composited(window_)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
      g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
    }
  }
  gtk_window_set_icon_name(GTK_WINDOW(window_), "system-software-update");
  // The client size is held as the fixed area's size request, which Frame reads back.
  gtk_widget_set_size_request(area_, clientSize.width, clientSize.height);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  gtk_widget_show(area_);
  // The top-level gets button presses and configure events only once these masks are added.
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
}

// Handlers are disconnected first, so signals emitted while the widget is torn down never reach
// this object as it goes away.
GtkHostWindow::~GtkHostWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

void GtkHostWindow::Show(ShowCommand command) {
  switch (command) {
    case ShowCommand::kShow: gtk_widget_show(window_); break;
    case ShowCommand::kHide: gtk_widget_hide(window_); break;
    case ShowCommand::kMinimize:
      gtk_widget_show(window_);
      gtk_window_iconify(GTK_WINDOW(window_));
      break;
  }
}

bool GtkHostWindow::IsVisible() const { return gtk_widget_get_visible(window_); }

// Both the area's request and the window are resized: the request holds the client size, and
// gtk_window_resize alone cannot shrink the window below it.
void GtkHostWindow::Move(const Rect& rect) {
  gtk_window_move(GTK_WINDOW(window_), rect.x, rect.y);
  gtk_widget_set_size_request(area_, rect.width, rect.height);
  gtk_window_resize(GTK_WINDOW(window_), rect.width, rect.height);
  gtk_widget_queue_draw(window_);
}

void GtkHostWindow::Resize(int width, int height) {
  gtk_widget_set_size_request(area_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  gtk_widget_queue_draw(window_);
}

// The size is the requested client size, not the allocation, so it reflects the last Move or
// Resize at once.
Rect GtkHostWindow::Frame() const {
  Rect rect;
  gtk_window_get_position(GTK_WINDOW(window_), &rect.x, &rect.y);
  gtk_widget_get_size_request(area_, &rect.width, &rect.height);
  return rect;
}

void GtkHostWindow::SetTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

void GtkHostWindow::RemoveCloseCommand() { gtk_window_set_deletable(GTK_WINDOW(window_), FALSE); }

// The client point is unused: the drag starts from the root position and timestamp of the last
// left press recorded by OnButtonPress.
void GtkHostWindow::BeginMoveDrag(Point) {
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, lastButtonRoot_.x, lastButtonRoot_.y, lastButtonTime_);
}

// The host has no controls: 0 while it is the active window, -1 otherwise.
int GtkHostWindow::FocusedControl() const { return gtk_window_is_active(GTK_WINDOW(window_)) ? 0 : -1; }

// Any id clears the focus widget, leaving focus on the window itself.
void GtkHostWindow::FocusControl(int) { gtk_window_set_focus(GTK_WINDOW(window_), nullptr); }

gboolean GtkHostWindow::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  bool consumed = false;
  Guarded("key handler",
          [&] { consumed = self->events_.OnKeyDown(event->keyval == GDK_KEY_Escape ? Key::kEscape : Key::kOther); });
  return consumed;
}

gboolean GtkHostWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  Guarded("close handler", [&] { self->events_.OnCloseRequest(); });
  return TRUE;  // the window goes away with its owner, never by itself
}

gboolean GtkHostWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  // Only single left presses are handled; double-click events and other buttons go on to GTK.
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  self->lastButtonTime_ = event->time;
  self->lastButtonRoot_ = {static_cast<int>(event->x_root), static_cast<int>(event->y_root)};
  Guarded("button handler", [&] {
    self->events_.OnButtonDown({static_cast<int>(event->x), static_cast<int>(event->y)});
  });
  // TRUE stops the press from propagating further.
  return TRUE;
}

// Clears the whole window to transparent with the SOURCE operator, then fills the window's
// rectangle with the host background. When a visible see-through area is set, its rectangle is
// added as a second path, which the even-odd rule leaves as a hole. For example, a 600x400 window
// with a 500x300 page at 50,50 gets a painted 50 px border around a transparent middle.
gboolean GtkHostWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  // The margins as before; the page's own area is left to the page.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  if (self->seeThrough_ && gtk_widget_get_visible(self->seeThrough_)) {
    GtkAllocation page;
    gtk_widget_get_allocation(self->seeThrough_, &page);
    int x = 0;
    int y = 0;
    // The area's origin, translated into the top-level's coordinates, places the hole.
    gtk_widget_translate_coordinates(self->seeThrough_, widget, 0, 0, &x, &y);
    cairo_rectangle(cr, x, y, page.width, page.height);
  }
  gdk_cairo_set_source_rgba(cr, &kHostBackground);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw next
}

// Configure events also come for resizes; OnMoved is raised only when the reported position
// differs from the last one. lastPosition_ starts at -1,-1, so the first event normally counts.
gboolean GtkHostWindow::OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  const Point position{event->x, event->y};
  if (position != self->lastPosition_) {
    self->lastPosition_ = position;
    Guarded("move handler", [&] { self->events_.OnMoved(); });
  }
  return FALSE;
}

GtkPageWindow::GtkPageWindow(GtkHostWindow& host, WindowEvents& events, BrowserEvents& browserEvents, const Rect& rect)
    : GtkWindowBase(events),
      host_(host),
      area_(gtk_fixed_new()),
      browser_(browserEvents, rect.width, rect.height),
      rect_(rect) {
  // The host was given an RGBA visual when there was a compositor: transparent
  // pixels are then the compositor's to blend, else they show the key colour.
  const bool rgba = gdk_visual_get_depth(gtk_widget_get_visual(host.toplevelWidget())) == 32;
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(browser_.widget()), rgba ? &kTransparent : &kKeyColour);
  // Only then does the host leave the page's area unpainted; without a compositor, the key colour
  // fills that area.
  if (rgba) host.KeepSeeThrough(area_);
  g_object_ref_sink(area_);  // whichever window goes first, the area stays valid here
  gtk_widget_set_size_request(area_, rect.width, rect.height);
  gtk_fixed_put(GTK_FIXED(area_), browser_.widget(), 0, 0);
  gtk_widget_show(browser_.widget());
  // rect is taken relative to the host's client area, which is the host's fixed container.
  gtk_fixed_put(GTK_FIXED(host.area()), area_, rect.x, rect.y);
  colourKey_ = std::make_unique<ColourKey>(host.toplevelWidget(), WEBKIT_WEB_VIEW(browser_.widget()));
}

GtkPageWindow::~GtkPageWindow() {
  // The colour key goes before the widgets it was given, and the see-through area is cleared so
  // the host stops drawing around an area that is about to be destroyed.
  colourKey_.reset();
  host_.KeepSeeThrough(nullptr);
  // The browser's widget leaves with the area; the browser object keeps its own reference.
  gtk_widget_destroy(area_);
  // Drops the reference taken by g_object_ref_sink, which frees the area.
  g_object_unref(area_);
}

// Hiding the page also hides the top-level if it was visible, and remembers doing so; showing
// brings the top-level back only when this window hid it, so a top-level hidden by other code
// stays hidden.
void GtkPageWindow::Show(ShowCommand command) {
  GtkWindow* top = toplevel();
  switch (command) {
    case ShowCommand::kShow:
      gtk_widget_show(area_);
      if (hidTopLevel_) {
        hidTopLevel_ = false;
        gtk_widget_show(GTK_WIDGET(top));
      }
      break;
    case ShowCommand::kHide:
      gtk_widget_hide(area_);
      if (gtk_widget_get_visible(GTK_WIDGET(top))) {
        hidTopLevel_ = true;
        gtk_widget_hide(GTK_WIDGET(top));
      }
      break;
    case ShowCommand::kMinimize:
      gtk_widget_show(area_);
      gtk_window_iconify(top);
      break;
  }
}

// gtk_widget_is_visible also needs every ancestor visible, so a hidden top-level makes this false.
bool GtkPageWindow::IsVisible() const { return gtk_widget_is_visible(area_); }

// rect_ is what Frame returns; the size is applied through the area's request inside the host's
// fixed container.
void GtkPageWindow::Move(const Rect& rect) {
  rect_ = rect;
  gtk_fixed_move(GTK_FIXED(host_.area()), area_, rect.x, rect.y);
  gtk_widget_set_size_request(area_, rect.width, rect.height);
  gtk_widget_queue_draw(area_);
}

// Keeps the last position: after Move({10, 20, 300, 200}), Resize(400, 250) gives {10, 20, 400,
// 250}.
void GtkPageWindow::Resize(int width, int height) { Move({rect_.x, rect_.y, width, height}); }

Rect GtkPageWindow::Frame() const { return rect_; }

// -1 when the top-level is inactive or another widget has focus, kBrowserControl when the web view
// has it, and 0 when no widget has focus.
int GtkPageWindow::FocusedControl() const {
  GtkWindow* top = toplevel();
  if (!gtk_window_is_active(top)) return -1;
  GtkWidget* focus = gtk_window_get_focus(top);
  if (focus == browser_.widget()) return kBrowserControl;
  return focus == nullptr ? 0 : -1;
}

// Ids other than kBrowserControl and 0 are ignored.
void GtkPageWindow::FocusControl(int id) {
  if (id == kBrowserControl) {
    gtk_widget_grab_focus(browser_.widget());
  } else if (id == 0) {
    gtk_window_set_focus(toplevel(), nullptr);
  }
}

// Reads the pointer relative to the web view's GdkWindow and tests it against the view's
// allocation.
int GtkPageWindow::ControlUnderCursor() const {
  GtkWidget* view = browser_.widget();
  GdkWindow* window = gtk_widget_get_window(view);
  // A view that is not realized has no GdkWindow, so nothing of it can be under the pointer.
  if (!window) return 0;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(window, gdk_seat_get_pointer(seat), &x, &y, nullptr);
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  // A view with its own GdkWindow gets pointer positions relative to that window, so the
  // allocation's offset is dropped; a view without one shares its parent's window, where the
  // offset applies.
  if (gtk_widget_get_has_window(view)) area.x = area.y = 0;
  const bool inside = x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
  return inside ? kBrowserControl : 0;
}

}  // namespace freshen::platform
