/*
 * Runs one body on its own thread, which starts only when Resume is first called, and lets other
 * threads wait for it to end, with or without a time limit. The started and ended flags are
 * guarded by one mutex and signalled through the condition variable. StopWorker asks the worker to
 * stop and waits a bounded time.
 */
#include "platform/worker_thread.h"

#include <exception>

#include "services/log_line.h"

namespace freshen::platform {

WorkerThread::WorkerThread(std::function<void()> body, std::function<void()> requestStop)
    : body_(std::move(body)),
      requestStop_(std::move(requestStop)) {}

WorkerThread::~WorkerThread() {
  // A worker that was never resumed has no thread to join; one still running blocks the destructor
  // here.
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Resume() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    try {
      body_();
    } catch (const std::exception& error) {
      LogError(std::string("worker thread ended by an error: ") + error.what());
    } catch (...) {
      LogError("worker thread ended by an unknown error");
    }
    // The flag is set under the mutex that Wait checks, so a waiter cannot miss the notification.
    std::lock_guard ended(mutex_);
    ended_ = true;
    endedChanged_.notify_all();
  });
}

bool WorkerThread::Wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  const auto over = [this] { return !started_ || ended_; };
  if (!limit) {
    endedChanged_.wait(lock, over);
    return true;
  }
  return endedChanged_.wait_for(lock, *limit, over);
}

void WorkerThread::RequestStop() {
  if (requestStop_) requestStop_();
}

std::unique_ptr<WorkerThread> StartWorker(std::function<void()> body, std::function<void()> requestStop) {
  return std::make_unique<WorkerThread>(std::move(body), std::move(requestStop));
}

std::unique_ptr<WorkerThread> StopWorker(std::unique_ptr<WorkerThread> worker, std::chrono::milliseconds limit) {
  if (!worker) return nullptr;
  worker->RequestStop();
  if (worker->Wait(limit)) return nullptr;
  LogError("the update worker did not stop within " + std::to_string(limit.count()) + " ms");
  return worker;
}

}  // namespace freshen::platform
