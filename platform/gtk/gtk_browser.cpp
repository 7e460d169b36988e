/*
 * Embeds a WebKit web view as a Browser and passes its signals to BrowserEvents, logging any
 * exception a handler throws instead of letting it reach WebKit. Policy decisions turn a
 * main-resource HTTP error into a load failure and ask the events about each navigation and new
 * window. A window the events allow is remembered so the following create opens it without asking
 * again, in a top-level window kept in newWindows_. Failed loads set loadFailed_, which stops the
 * load's finish being reported as a page, and are reported from an idle callback that can fall
 * back to a plain message page. Script evaluations share one cancellable that the destructor
 * cancels.
 */
#include "platform/gtk/gtk_browser.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "services/log_line.h"

namespace freshen::platform {
namespace {

// A missing request URI yields an empty string.
std::string RequestUri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// Escapes the five markup characters so a URL or reason cannot form HTML in the fallback page:
// "a<b&c" becomes "a&lt;b&amp;c". Other bytes, including UTF-8 sequences, pass through unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Carries the callback through the C user-data pointer; OnEvaluated takes ownership and frees it
// on every path.
struct EvaluateCall {
  std::function<void(std::string)> done;
};

// A cancelled call never runs done. Any other error, and a result of undefined or null, gives done
// an empty string.
void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the browser is gone
    call->done("");
    return;
  }
  std::string text;
  if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  if (value) g_object_unref(value);
  // An exception from done is logged here because it would otherwise unwind through a C callback.
  try {
    call->done(text);
  } catch (const std::exception& e) {
    LogError(std::string("script result handler failed: ") + e.what());
  }
}

}  // namespace

// The new view's floating reference is sunk so this object owns it independently of any container,
// and the destructor drops it. Scripts may open windows unprompted, but every such request still
// passes through OnDecidePolicy and OnCreate.
GtkBrowser::GtkBrowser(BrowserEvents& events, int width, int height)
    : events_(events),
      view_(WEBKIT_WEB_VIEW(webkit_web_view_new())),
      cancellable_(g_cancellable_new()) {
  g_object_ref_sink(view_);
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(OnTitle), this);
}

// The pending failure report is removed and evaluations cancelled before anything is freed. The
// window list is moved out, and each window's handlers are disconnected before it is destroyed, so
// its destroy handler cannot erase from the vector being walked.
GtkBrowser::~GtkBrowser() {
  if (failureReport_) g_source_remove(failureReport_);
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  const std::vector<GtkWidget*> windows = std::move(newWindows_);
  for (GtkWidget* window : windows) {
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
  }
  g_object_unref(view_);
  g_object_unref(cancellable_);
}

void GtkBrowser::Navigate(const std::string& url) {
  // The first load of a view has nothing behind it in its history; the client
  // never loads a second page by itself.
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkBrowser::SetVisible(bool visible) { gtk_widget_set_visible(GTK_WIDGET(view_), visible); }

// Runs the call without a result callback; any outcome is dropped.
void GtkBrowser::CallFunction(const std::string& name, const std::vector<std::string>& args) {
  const std::string script = BuildFunctionCall(name, args);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable_, nullptr, nullptr);
}

void GtkBrowser::Evaluate(const std::string& script, std::function<void(std::string)> done) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable_, OnEvaluated, new EvaluateCall{std::move(done)});
}

// TRUE means the decision was handled here and FALSE leaves it to WebKit. A main-frame response
// with status 400 or above is ignored and reported: a 404 gives "the server answered HTTP 404".
// loadFailed_ is set so the interrupted load's finish is not reported as a page. A new window is
// refused unless the handler clears cancel, while ordinary navigation goes ahead unless the
// handler sets it. If a handler throws, the navigation is refused.
gboolean GtkBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A server's error page is no page of the client's: it is a failed load.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    const guint status = webkit_uri_response_get_status_code(answer);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || status < 400) return FALSE;
    const char* uri = webkit_uri_response_get_uri(answer);
    self->loadFailed_ = true;
    self->ReportFailure(uri ? uri : "", "the server answered HTTP " + std::to_string(status));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = RequestUri(action);
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      bool cancel = true;
      self->events_.OnNewWindow(uri, cancel);
      if (cancel) {
        webkit_policy_decision_ignore(decision);
      } else {
        // `create` follows for this very request; it must not be judged twice.
        self->allowedNewWindow_ = uri;
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    bool cancel = false;
    self->events_.OnBeforeNavigate(uri, cancel);
    if (cancel) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } catch (const std::exception& error) {
    LogError(std::string("navigation handler failed: ") + error.what());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A URI matching the one just allowed by the policy is consumed and opened without asking again.
// Any other request is asked about, and it is refused when the handler keeps cancel or throws.
// Returning null tells WebKit that no view was created.
GtkWidget* GtkBrowser::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  const std::string uri = RequestUri(action);
  if (!self->allowedNewWindow_.empty() && self->allowedNewWindow_ == uri) {
    self->allowedNewWindow_.clear();
    return self->OpenInPlace(view);
  }
  bool cancel = true;
  try {
    self->events_.OnNewWindow(uri, cancel);
  } catch (const std::exception& error) {
    LogError(std::string("new-window handler failed: ") + error.what());
    cancel = true;
  }
  return cancel ? nullptr : self->OpenInPlace(view);
}

// A new load clears the failure mark. A finish is reported only when neither a policy refusal nor
// a load failure marked this load.
void GtkBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->loadFailed_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) {
    const char* uri = webkit_web_view_get_uri(view);
    try {
      self->events_.OnLoaded(uri ? uri : "");
    } catch (const std::exception& error) {
      LogError(std::string("load handler failed: ") + error.what());
    }
  }
}

// loadFailed_ is set even for ignored errors so the finish that follows is not reported as a
// loaded page.
gboolean GtkBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  self->loadFailed_ = true;
  // Loads the client cancelled itself, or refused by its own policy (an HTTP
  // error status is told when it is refused), are no failures of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  self->ReportFailure(uri ? uri : "", error && error->message ? error->message : "unknown error");
  // The page shown meanwhile is an empty one, never the browser's own error page:
  // the report loads the client's page instead, or says why it cannot.
  return TRUE;
}

// Only one idle report is queued. Failures arriving before it runs overwrite the URL and reason,
// so two quick failures give one report carrying the second's values.
void GtkBrowser::ReportFailure(const std::string& url, const std::string& reason) {
  failedUrl_ = url;
  failedReason_ = reason;
  if (!failureReport_) failureReport_ = g_idle_add(OnReportFailure, this);
}

// The source id is cleared and the strings moved out first, so a failure raised while the handler
// runs queues a fresh report. The fallback page is loaded under the failed URL.
gboolean GtkBrowser::OnReportFailure(gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  self->failureReport_ = 0;
  const std::string url = std::move(self->failedUrl_);
  const std::string reason = std::move(self->failedReason_);
  bool handled = false;
  try {
    handled = self->events_.OnLoadFailed(url, reason);
  } catch (const std::exception& error) {
    LogError(std::string("load failure handler failed: ") + error.what());
  }
  if (!handled) {
    // Nothing else to show: say so in the window rather than leave it empty.
    const std::string html =
        "<!doctype html><meta charset=utf-8><title>freshen</title>"
        "<body style='font:14px sans-serif;background:#fff;padding:16px'><p>The page " +
        EscapeHtml(url) + " cannot be shown: " + EscapeHtml(reason) + "</p>";
    webkit_web_view_load_alternate_html(self->view_, html.c_str(), url.c_str(), nullptr);
  }
  return G_SOURCE_REMOVE;
}

// A page without a title is reported as an empty string.
void GtkBrowser::OnTitle(GObject* view, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkBrowser*>(data);
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  try {
    self->events_.OnTitleChanged(title ? title : "");
  } catch (const std::exception& error) {
    LogError(std::string("title handler failed: ") + error.what());
  }
}

// The new view is related to the opener so WebKit can tie the two together. Its window shows
// itself only when the page is ready-to-show and closes on the page's close request. Its destroy
// handler removes it from newWindows_.
GtkWidget* GtkBrowser::OpenInPlace(WebKitWebView* related) {
  GtkWidget* view = webkit_web_view_new_with_related_view(related);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  newWindows_.push_back(window);
  g_signal_connect_swapped(view, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer owner) {
                     auto& list = static_cast<GtkBrowser*>(owner)->newWindows_;
                     list.erase(std::remove(list.begin(), list.end(), gone), list.end());
                   }),
                   this);
  return view;
}

}  // namespace freshen::platform
