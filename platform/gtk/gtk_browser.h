#pragma once
// The embedded browser on WebKitGTK: navigation and new-window requests go to
// BrowserEvents with a cancel flag, script calls are evaluated in the page.

#include <string>
#include <vector>

#include "platform/gtk/compat.h"
#include "platform/platform.h"

namespace freshen::platform {

class GtkBrowser : public Browser {
 public:
  GtkBrowser(BrowserEvents& events, int width, int height);
  GtkBrowser(const GtkBrowser&) = delete;
  GtkBrowser& operator=(const GtkBrowser&) = delete;
  ~GtkBrowser() override;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  void Navigate(const std::string& url) override;
  void SetVisible(bool visible) override;
  void CallFunction(const std::string& name, const std::vector<std::string>& args) override;
  void Evaluate(const std::string& script, std::function<void(std::string)> done) override;

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void OnTitle(GObject* view, GParamSpec*, gpointer self);
  static gboolean OnReportFailure(gpointer self);
  GtkWidget* OpenInPlace(WebKitWebView* related);
  // Tells the events of a failed main-frame load, from the main loop rather than
  // from inside the browser's own signal; true when they load another page.
  void ReportFailure(const std::string& url, const std::string& reason);

  BrowserEvents& events_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  std::string allowedNewWindow_;        // decided by the new-window policy, awaiting `create`
  std::vector<GtkWidget*> newWindows_;  // windows opened in place, closed with the browser
  bool loadFailed_ = false;             // the current main-frame load failed
  std::string failedUrl_;
  std::string failedReason_;
  guint failureReport_ = 0;
};

}  // namespace freshen::platform
