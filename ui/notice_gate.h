#pragma once
// Lets the worker wait for a message box on the UI thread without ever
// waiting for a window that is going away.

#include <condition_variable>
#include <mutex>

namespace freshen {

class NoticeGate {
 public:
  NoticeGate() = default;
  NoticeGate(const NoticeGate&) = delete;
  NoticeGate& operator=(const NoticeGate&) = delete;

  // Worker: announces a notice; false when the gate is closed (show nothing).
  bool Begin();
  // Worker: returns once the notice was answered or the gate closed.
  void Wait();
  // UI thread (or a dropped post): the notice is over.
  void Answered();
  // UI thread: the window is going away; every wait ends, now and later.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace freshen
