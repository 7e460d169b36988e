#pragma once
// The update run a page window owns: the context, the worker thread that runs
// it and, once its end has reached the UI thread, its outcome, which is held
// here and nowhere else. The worker's reports cross onto the UI thread through
// the window's poster and go to the script bridge; a notice blocks the worker
// until the person has answered its box, or until the window goes.
//
// Threads: the UpdateSink and Notifier operations are the worker's; everything
// else is the UI thread's.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/update_context.h"
#include "engine/update_sink.h"
#include "platform/platform.h"
#include "platform/worker_thread.h"
#include "services/settings.h"
#include "ui/notice_gate.h"
#include "ui/script_bridge.h"

namespace freshen {

class PageRun : public UpdateSink, public Notifier {
 public:
  // How long Stop waits for a running worker before the window goes.
  static constexpr std::chrono::milliseconds kStopLimit{10000};

  // `settings` and `script` must outlive the run.
  PageRun(platform::Platform& platform, const UpdaterSettings& settings, ScriptBridge& script,
          RunMode mode = RunMode::kUpdate);
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;
  // Releases a waiting notice, stops and joins a worker that still runs:
  // nothing it uses may go first.
  ~PageRun() override;

  // Starts the worker, once. Its reports are posted through `window`'s poster;
  // notices are boxes owned by `window`.
  void Start(platform::Window& window);
  // Shutdown: a waiting notice is released and the worker is asked to stop and
  // given up to kStopLimit; one that still runs is kept until this object goes.
  // No worker is left afterwards; a second call does nothing.
  void Stop();
  // The hand-over: waits without limit until the worker has ended. False, and
  // no wait, when there is no worker (never started, or stopped).
  bool WaitForEnd();
  // The client's end: Stop, then waits without limit for a worker that Stop
  // had to leave running, so that its result is final.
  void Join();

  bool hasWorker() const { return worker_ != nullptr; }
  // The run's result once its end has reached the UI thread; nothing before.
  const std::optional<RunResult>& outcome() const { return outcome_; }
  // The result as the worker returned it, once it has: set before WaitForEnd
  // and Join return, also when the run's end never reached the UI thread.
  std::optional<RunResult> result() const;
  // The installation folder; settled once the worker has ended.
  const std::string& baseDir() const { return context_.baseDir(); }

  // UpdateSink and Notifier: worker thread; every value goes over by copy.
  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult& result) override;
  void ShowNotice(const std::string& text) override;

 private:
  void Ended(const RunResult& result);

  platform::Platform& platform_;
  ScriptBridge& script_;
  UpdateContext context_;
  std::shared_ptr<platform::Poster> poster_;
  platform::Window* owner_ = nullptr;
  std::shared_ptr<NoticeGate> notices_ = std::make_shared<NoticeGate>();  // outlives queued notices
  std::optional<RunResult> outcome_;
  mutable std::mutex resultMutex_;
  std::optional<RunResult> result_;  // written by the worker
  std::unique_ptr<platform::WorkerThread> worker_;
  std::unique_ptr<platform::WorkerThread> retired_;  // stopped while still running
};

}  // namespace freshen
