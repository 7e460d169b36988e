#pragma once
// The worker thread start and stop services. A WorkerThread is created
// suspended, started once, and can be waited on after it ended, until it is
// handed back to StopWorker.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace freshen::platform {

class WorkerThread {
 public:
  // `body` runs on the new thread once Resume is called; `requestStop` may be
  // called from any thread to make `body` end early (may be empty).
  WorkerThread(std::function<void()> body, std::function<void()> requestStop);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins the thread: whoever owns the body's data must outlive it.
  ~WorkerThread();

  void Resume();
  // Waits until the body returned, at most `limit` (none: no limit). Returns
  // whether it has ended. A thread never resumed counts as ended.
  bool Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void RequestStop();

 private:
  std::function<void()> body_;
  std::function<void()> requestStop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool started_ = false;
  bool ended_ = false;
};

// Thread start service: a suspended worker running `body`.
std::unique_ptr<WorkerThread> StartWorker(std::function<void()> body, std::function<void()> requestStop);

// Thread stop service: asks the worker to stop and waits up to `limit` for it
// to end. Hands back the object when it is still running (its owner must keep
// it, and the data its body uses, until it is destroyed, which joins it), null
// otherwise. Null is no error.
std::unique_ptr<WorkerThread> StopWorker(std::unique_ptr<WorkerThread> worker, std::chrono::milliseconds limit);

}  // namespace freshen::platform
