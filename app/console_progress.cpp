#include "app/console_progress.h"

#include "ui/progress_gate.h"

namespace freshen {
namespace {

constexpr int kBarWidth = 30;
constexpr int kNoPercent = -1;

std::string Label(const ProgressEvent& event) {
  if (event.step != Step::kFile) return event.name;
  return event.name + " (" + std::to_string(event.fileIndex) + "/" + std::to_string(event.fileCount) + ")";
}

// Steps with a URL move bytes; the others (unpacking, installing) only move files.
bool IsTransfer(const ProgressEvent& event) { return !event.url.empty(); }

}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void ConsoleProgress::OnProgress(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  switch (event.state) {
    case StepState::kStarted:
      if (!IsTransfer(event)) break;
      label_ = Label(event);
      if (terminal_) {
        ShowBar(kNoPercent);
      } else {
        std::fprintf(out_, "fetching %s\n", label_.c_str());
      }
      break;
    case StepState::kRunning: {
      const int percent = StepPercent(event).value_or(kNoPercent);
      if (terminal_ && percent != shownPercent_) ShowBar(percent);
      break;
    }
    case StepState::kDone:
      if (event.step == Step::kPackage || event.step == Step::kUnpack) {
        EndBar();
        std::fprintf(out_, event.step == Step::kPackage ? "package %s fetched\n" : "package %s unpacked\n",
                     event.name.c_str());
      }
      break;
    case StepState::kFailed: break;  // the run's end says why
  }
  std::fflush(out_);
}

void ConsoleProgress::ShowBar(int percent) {
  shownPercent_ = percent;
  const int filled = percent < 0 ? 0 : percent * kBarWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(out_, "\r\033[K[%s] %3s%% %s", bar.c_str(), percent < 0 ? "?" : std::to_string(percent).c_str(),
               label_.c_str());
  barOpen_ = true;
}

void ConsoleProgress::EndBar() {
  if (barOpen_) std::fputc('\n', out_);
  barOpen_ = false;
}

void ConsoleProgress::OnUpdateDone(const RunResult&) {
  std::lock_guard lock(mutex_);
  EndBar();
  std::fflush(out_);
}

void ConsoleProgress::ShowNotice(const std::string& text) {
  std::lock_guard lock(mutex_);
  EndBar();
  std::fprintf(out_, "freshen: %s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace freshen
