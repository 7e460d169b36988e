#pragma once
// Progress of a publish, for a person watching a large tree go out.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace freshen {

struct PublishProgress {
  std::string phase;            // "copying", "compressing"
  std::string items = "files";  // what doneItems counts
  uint64_t doneItems = 0;
  uint64_t totalItems = 0;
  uint64_t doneBytes = 0;
  uint64_t totalBytes = 0;
};

// Called from the publishing thread only, at every step of a phase and once at its end.
using PublishProgressFn = std::function<void(const PublishProgress&)>;

// Writes progress to `out`: on a terminal one line redrawn in place, otherwise
// plain lines, at most one every few seconds and one when a phase ends.
class ProgressPrinter {
 public:
  ProgressPrinter(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  ~ProgressPrinter() { Finish(); }
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  void Show(const PublishProgress& progress);
  // Ends a redrawn line, so that what follows starts on its own.
  void Finish();

  static std::string Describe(const PublishProgress& progress);

 private:
  std::FILE* out_;
  bool terminal_;
  bool lineOpen_ = false;
  std::string lastPhase_;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace freshen
