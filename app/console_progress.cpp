#include "app/console_progress.h"

#include <algorithm>

namespace freshen {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

int ConsoleProgress::PercentOf(const ProgressEvent& event) {
  const uint64_t total =
      event.stepTotal > 0 ? event.stepTotal : uint64_t(std::max(event.expectedSizeKb, int32_t{0})) * 1024;
  if (total == 0) return -1;
  return static_cast<int>(std::min<uint64_t>(100, event.stepDone * 100 / total));
}

void ConsoleProgress::ShowBytes(const ProgressEvent& event) {
  const int percent = PercentOf(event);
  const bool newFile = event.name != currentFile_;
  if (newFile) {
    currentFile_ = event.name;
    shownPercent_ = -1;
  }
  if (terminal_) {
    if (!newFile && percent == shownPercent_) return;
    shownPercent_ = percent;
    const int filled = percent < 0 ? 0 : percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    std::fprintf(out_, "\r\033[K[%s] %3s%% %s", bar.c_str(), percent < 0 ? "?" : std::to_string(percent).c_str(),
                 currentFile_.c_str());
    barOpen_ = true;
  } else if (newFile) {
    std::fprintf(out_, "fetching %s\n", currentFile_.c_str());
  }
}

void ConsoleProgress::EndBar() {
  if (barOpen_) std::fputc('\n', out_);
  barOpen_ = false;
}

void ConsoleProgress::OnProgress(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.state == StepState::kRunning) {
    ShowBytes(event);
  } else if (event.state == StepState::kDone && (event.step == Step::kPackage || event.step == Step::kUnpack)) {
    EndBar();
    std::fprintf(out_, event.step == Step::kPackage ? "package %s fetched\n" : "package %s unpacked\n",
                 event.name.c_str());
  }
  std::fflush(out_);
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
