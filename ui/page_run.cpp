#include "ui/page_run.h"

namespace freshen {

PageRun::PageRun(platform::Platform& platform, const UpdaterSettings& settings, ScriptBridge& script, RunMode mode)
    : platform_(platform),
      script_(script),
      context_(settings, this, this, {}, mode) {}

PageRun::~PageRun() { Join(); }

void PageRun::Start(platform::Window& window) {
  if (poster_) return;
  poster_ = window.poster();
  owner_ = &window;
  worker_ = platform::StartWorker(
      [this] {
        RunResult result = context_.Run();
        std::lock_guard lock(resultMutex_);
        result_ = std::move(result);
      },
      [this] { context_.RequestStop(); });
  worker_->Resume();
}

void PageRun::Stop() {
  // A notice the worker waits for must not hold the shutdown up.
  notices_->Close();
  if (auto running = platform::StopWorker(std::move(worker_), kStopLimit)) retired_ = std::move(running);
}

bool PageRun::WaitForEnd() {
  if (!worker_) return false;
  // The worker may be waiting for a notice that this thread can no longer show.
  notices_->Close();
  worker_->Wait();
  return true;
}

void PageRun::Join() {
  Stop();
  retired_.reset();  // joins
}

std::optional<RunResult> PageRun::result() const {
  std::lock_guard lock(resultMutex_);
  return result_;
}

void PageRun::Ended(const RunResult& result) {
  outcome_ = result;
  if (!result.succeeded) script_.ShowFailure(result);
}

void PageRun::OnProgress(const ProgressEvent& event) {
  if (poster_) poster_->Post([this, event] { script_.ShowProgress(event); });
}

void PageRun::OnUpdateDone(const RunResult& result) {
  if (poster_) poster_->Post([this, result] { Ended(result); });
}

void PageRun::ShowNotice(const std::string& text) {
  if (!poster_ || !notices_->Begin()) return;
  // Answered when the box was dismissed, and also when the post is dropped
  // because the window went away: the worker never waits for nothing.
  struct AnswerWhenGone {
    explicit AnswerWhenGone(std::shared_ptr<NoticeGate> g) : gate(std::move(g)) {}
    AnswerWhenGone(const AnswerWhenGone&) = delete;
    AnswerWhenGone& operator=(const AnswerWhenGone&) = delete;
    ~AnswerWhenGone() { gate->Answered(); }
    std::shared_ptr<NoticeGate> gate;
  };
  auto answer = std::make_shared<AnswerWhenGone>(notices_);
  poster_->Post([this, text, answer] {
    if (!answer->gate->closed()) platform_.MessageBox(owner_, {text, platform::BoxButtons::kOk});
  });
  answer.reset();
  notices_->Wait();
}

}  // namespace freshen
