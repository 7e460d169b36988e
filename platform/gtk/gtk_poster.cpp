/*
 * Post wraps each task with the poster's shared alive flag and queues it as a default-priority
 * GLib idle source. The callback runs the task only while that flag still holds and logs any
 * std::exception it throws. The destroy notify frees the wrapper whether or not the task ran.
 */
#include "platform/gtk/gtk_poster.h"

#include <exception>

#include "platform/gtk/compat.h"
#include "services/log_line.h"

namespace freshen::platform {
namespace {

struct PostedTask {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> task;
};

gboolean RunPostedTask(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  // Runs on the UI thread, as does Close(): the window cannot go away meanwhile.
  if (posted->alive->load()) {
    try {
      posted->task();
    } catch (const std::exception& error) {
      LogError(std::string("posted work failed: ") + error.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void DeletePostedTask(gpointer data) { delete static_cast<PostedTask*>(data); }

}  // namespace

void GtkPoster::Post(std::function<void()> task) {
  if (!alive_->load()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPostedTask, new PostedTask{alive_, std::move(task)}, DeletePostedTask);
}

}  // namespace freshen::platform
