#pragma once
// Host and page windows on GTK. The host is a top-level window holding a
// fixed-position area; the page window is a child area of it holding the
// browser. The page window is the client's visible face: showing, hiding and
// minimising it acts on the top-level window that holds it as well.

#include <map>
#include <memory>

#include "platform/gtk/colour_key.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_browser.h"
#include "platform/gtk/gtk_poster.h"
#include "platform/platform.h"

namespace freshen::platform {

// What both kinds share: timers, posting, snapshots.
class GtkWindowBase : public Window {
 public:
  explicit GtkWindowBase(WindowEvents& events);
  ~GtkWindowBase() override;

  void SetTimer(int id, int periodMs) override;
  void KillTimer(int id) override;
  std::shared_ptr<Poster> poster() override { return poster_; }
  Status SaveSnapshot(const std::string& pngPath) override;

 protected:
  // The widget this window is; its allocation is what a snapshot shows.
  virtual GtkWidget* widget() const = 0;
  GtkWindow* toplevel() const;

  WindowEvents& events_;

 private:
  struct Timer;
  std::map<int, std::unique_ptr<Timer>> timers_;
  std::shared_ptr<GtkPoster> poster_ = std::make_shared<GtkPoster>();
};

class GtkHostWindow : public GtkWindowBase {
 public:
  GtkHostWindow(WindowEvents& events, const Rect& clientSize);
  ~GtkHostWindow() override;

  GtkWidget* area() const { return area_; }
  GtkWidget* toplevelWidget() const { return window_; }
  // With a compositor: the page window's area, left undrawn so that the page's
  // transparent pixels show the desktop; the rest of the client area is painted.
  void KeepSeeThrough(GtkWidget* pageArea) { seeThrough_ = pageArea; }

  void Show(ShowCommand command) override;
  bool IsVisible() const override;
  void Move(const Rect& rect) override;
  void Resize(int width, int height) override;
  Rect Frame() const override;
  void SetTitle(const std::string& title) override;
  void RemoveCloseCommand() override;
  void BeginMoveDrag(Point clientPoint) override;
  int FocusedControl() const override;
  void FocusControl(int id) override;
  bool HasControl(int) const override { return false; }
  int ControlUnderCursor() const override { return 0; }
  Browser* browser() override { return nullptr; }

 protected:
  GtkWidget* widget() const override { return window_; }

 private:
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);

  GtkWidget* window_;
  GtkWidget* area_;
  GtkWidget* seeThrough_ = nullptr;
  Point lastPosition_{-1, -1};
  guint32 lastButtonTime_ = 0;
  Point lastButtonRoot_;
};

class GtkPageWindow : public GtkWindowBase {
 public:
  GtkPageWindow(GtkHostWindow& host, WindowEvents& events, BrowserEvents& browserEvents, const Rect& rect);
  ~GtkPageWindow() override;

  void Show(ShowCommand command) override;
  bool IsVisible() const override;
  void Move(const Rect& rect) override;
  void Resize(int width, int height) override;
  Rect Frame() const override;
  void SetTitle(const std::string& title) override { host_.SetTitle(title); }
  void RemoveCloseCommand() override {}
  void BeginMoveDrag(Point clientPoint) override { host_.BeginMoveDrag(clientPoint); }
  int FocusedControl() const override;
  void FocusControl(int id) override;
  bool HasControl(int id) const override { return id == kBrowserControl; }
  int ControlUnderCursor() const override;
  Browser* browser() override { return &browser_; }

 protected:
  GtkWidget* widget() const override { return area_; }

 private:
  GtkHostWindow& host_;
  GtkWidget* area_;
  GtkBrowser browser_;
  Rect rect_;
  bool hidTopLevel_ = false;
  std::unique_ptr<ColourKey> colourKey_;  // after the browser: it goes first
};

}  // namespace freshen::platform
