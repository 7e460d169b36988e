#pragma once
// The one place where work crosses onto the UI thread: an idle callback on the
// default GLib main context.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace freshen::platform {

class GtkPoster : public Poster {
 public:
  GtkPoster() = default;
  // Any thread.
  void Post(std::function<void()> task) override;
  // UI thread: work still queued, and all later work, is dropped.
  void Close() { alive_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace freshen::platform
