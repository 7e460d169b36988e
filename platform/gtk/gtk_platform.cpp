/*
 * Gives the program its GTK side: checking for a display, making host and page windows, modal
 * message boxes, the main loop with a quit that may come before the loop runs, a bounded wait that
 * pumps events, starting processes and opening URIs with the desktop's default handler. Quitting
 * uses quitPosted_ and exitCode_, which RunLoop, PostQuit and RunUntil all consult.
 */
#include "platform/gtk/gtk_platform.h"

#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_window.h"
#include "platform/process.h"
#include "services/log_line.h"

namespace freshen::platform {

// loop is set only while RunLoop runs, so PostQuit quits a loop only when one exists.
struct GtkPlatform::Loop {
  GMainLoop* loop = nullptr;
};

// Returns false rather than exiting when no display can be opened.
bool GtkPlatform::InitDisplay(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

GtkPlatform::GtkPlatform() : loop_(std::make_unique<Loop>()) {}

GtkPlatform::~GtkPlatform() = default;

std::unique_ptr<Window> GtkPlatform::CreateHostWindow(WindowEvents& events, const Rect& clientSize) {
  return std::make_unique<GtkHostWindow>(events, clientSize);
}

std::unique_ptr<Window> GtkPlatform::CreatePageWindow(Window& parent, WindowEvents& events,
                                                      BrowserEvents& browserEvents, const Rect& rect) {
  // Page windows can only be created inside a GTK host window; any other parent gets null.
  auto* host = dynamic_cast<GtkHostWindow*>(&parent);
  if (!host) return nullptr;
  return std::make_unique<GtkPageWindow>(*host, events, browserEvents, rect);
}

// Blocks in a nested loop until the dialog is answered. A hidden owner is dropped so the dialog is
// not attached to an unseen window. OK boxes always answer kOk, and for yes/no boxes any response
// other than YES, such as closing the dialog, counts as kNo.
BoxAnswer GtkPlatform::MessageBox(Window* owner, const MessageBoxSpec& box) {
  GtkWindow* parent = nullptr;
  if (auto* host = dynamic_cast<GtkHostWindow*>(owner)) {
    parent = GTK_WINDOW(gtk_widget_get_toplevel(host->area()));
  } else if (auto* page = dynamic_cast<GtkPageWindow*>(owner)) {
    parent = GTK_WINDOW(gtk_widget_get_toplevel(static_cast<GtkBrowser*>(page->browser())->widget()));
  }
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (box.icon) {
    case BoxIcon::kNone: type = GTK_MESSAGE_OTHER; break;
    case BoxIcon::kInformation: type = GTK_MESSAGE_INFO; break;
    case BoxIcon::kQuestion: type = GTK_MESSAGE_QUESTION; break;
    case BoxIcon::kError: type = GTK_MESSAGE_ERROR; break;
  }
  const bool yesNo = box.buttons == BoxButtons::kYesNo;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type,
                                             yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "freshen");
  if (yesNo) gtk_dialog_set_default_response(GTK_DIALOG(dialog), box.defaultNo ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (!yesNo) return BoxAnswer::kOk;
  return response == GTK_RESPONSE_YES ? BoxAnswer::kYes : BoxAnswer::kNo;
}

// A quit posted before the loop starts makes this return at once. Otherwise a new loop is made for
// each run and released afterwards.
void GtkPlatform::RunLoop() {
  if (quitPosted_) return;
  loop_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_->loop);
  g_main_loop_unref(loop_->loop);
  loop_->loop = nullptr;
}

// The first exit code posted is kept: PostQuit(2) followed by PostQuit(0) keeps 2.
void GtkPlatform::PostQuit(int exitCode) {
  if (!quitPosted_) exitCode_ = exitCode;
  quitPosted_ = true;
  if (loop_->loop) g_main_loop_quit(loop_->loop);
}

// Returns true once done holds. It returns false at the deadline or when a quit is posted, and
// done is checked before any event is processed. The deadline is in microseconds, so timeoutMs
// 1500 adds 1,500,000.
bool GtkPlatform::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  // Wakes the loop now and then so `done` is looked at even when nothing happens.
  const guint wake = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && !quitPosted_ && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(wake);
  return held;
}

Status GtkPlatform::StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workingDirectory) {
  return SpawnProcess(program, args, workingDirectory).status();
}

// A failure is returned with GLib's message, or "no handler" when no error was given.
Status GtkPlatform::OpenUriImpl(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    const std::string cause = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return Status::Fail("cannot open " + uri + ": " + cause);
  }
  return Status::Ok();
}

}  // namespace freshen::platform
