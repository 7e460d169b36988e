/*
 * Turns progress events, notices and final results into one JSON object per line, each built by
 * appending comma-prefixed fields to a literal opening key. Every public writer takes the same
 * mutex before the private Write, so lines from concurrent callers do not interleave. OnProgress
 * thins running events using lastDone_, which each written progress line updates and each started
 * event resets.
 */
#include "app/json_progress.h"

#include "platform/platform.h"
#include "ui/run_end.h"

namespace freshen {
namespace {

// Stride for running events whose step total is below 100, including an unknown total of zero: one
// line per 1 MiB of progress.
constexpr uint64_t kUnknownSizeStride = 1024 * 1024;

using platform::JsonString;

// Each overload yields its field with a leading comma, so a caller can append any number of fields
// after a first literal key; text is quoted through JsonString.
std::string Field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":" + JsonString(text);
}
std::string Field(const char* name, uint64_t number) {
  return std::string(",\"") + name + "\":" + std::to_string(number);
}
std::string Field(const char* name, int number) { return std::string(",\"") + name + "\":" + std::to_string(number); }
std::string Field(const char* name, bool flag) { return std::string(",\"") + name + "\":" + (flag ? "true" : "false"); }

}  // namespace

const char* StepWord(Step step) {
  switch (step) {
    case Step::kManifest: return "manifest";
    case Step::kList: return "list";
    case Step::kFile: return "file";
    case Step::kPackage: return "package";
    case Step::kUnpack: return "unpack";
    case Step::kInstall: return "install";
  }
  return "unknown";
}

const char* StateWord(StepState state) {
  switch (state) {
    case StepState::kStarted: return "started";
    case StepState::kRunning: return "running";
    case StepState::kDone: return "done";
    case StepState::kFailed: return "failed";
  }
  return "unknown";
}

void JsonProgress::OnProgress(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.state == StepState::kStarted) lastDone_ = 0;
  if (event.state == StepState::kRunning) {
    // With a stepTotal of 5,000,000 the stride is 50,000, so after a line at 100,000 the next
    // running line waits for 150,000; with a total of 0 the stride is 1 MiB.
    const uint64_t stride = event.stepTotal >= 100 ? event.stepTotal / 100 : kUnknownSizeStride;
    const bool whole = event.stepTotal > 0 && event.stepDone >= event.stepTotal;
    // Too little progress since the last written line is dropped, unless the step has reached its
    // known total.
    if (event.stepDone < lastDone_ + stride && !whole) return;
    // A finished step is written once: a further running event at the same count is dropped.
    if (whole && lastDone_ == event.stepDone) return;
  }
  // Started, done and failed events are never thinned, and they also move the mark.
  lastDone_ = event.stepDone;
  std::string line = std::string("{\"type\":\"progress\",\"step\":\"") + StepWord(event.step) + "\",\"state\":\"" +
                     StateWord(event.state) + "\"" + Field("name", event.name) + Field("url", event.url);
  // File index and count are written only for per-file steps.
  if (event.step == Step::kFile)
    line += Field("file_index", uint64_t{event.fileIndex}) + Field("file_count", uint64_t{event.fileCount});
  line += Field("step_done", event.stepDone) + Field("step_total", event.stepTotal) + Field("run_done", event.runDone) +
          Field("run_total", event.runTotal) + "}";
  Write(line);
}

void JsonProgress::ShowNotice(const std::string& text) {
  std::lock_guard lock(mutex_);
  Write("{\"type\":\"notice\"" + Field("text", text) + "}");
}

void JsonProgress::WriteResult(const RunResult& result, int exitStatus, const JsonResultFacts& facts) {
  std::lock_guard lock(mutex_);
  Write("{\"type\":\"result\"" + Field("mode", facts.mode) + Field("end", std::string(EndWord(result.end))) +
        Field("succeeded", result.succeeded) + Field("exit_status", exitStatus) + Field("reason", result.reason) +
        Field("finished_first", result.finishedFirst) + Field("installation", facts.installation) + "}");
}

void JsonProgress::WriteResult(const CheckResult& result, int exitStatus, const JsonResultFacts& facts) {
  std::lock_guard lock(mutex_);
  std::string line =
      "{\"type\":\"result\"" + Field("mode", facts.mode) + Field("end", std::string(EndWord(result.end))) +
      Field("succeeded", result.end == CheckEnd::kCurrent || result.end == CheckEnd::kUpdateAvailable) +
      Field("exit_status", exitStatus) + Field("reason", result.reason) + Field("installation", facts.installation);
  if (result.end == CheckEnd::kUpdateAvailable) {
    const UpdateOffer& offer = result.offer;
    // Any route other than per-file is reported as "package".
    line += Field("route", std::string(offer.route == Route::kPerFile ? "files" : "package")) +
            Field("files", offer.files) + Field("bytes", offer.bytes) + Field("bytes_known", offer.bytesKnown);
  }
  Write(line + "}");
}

void JsonProgress::WriteUsageError(const std::string& reason, int exitStatus) {
  std::lock_guard lock(mutex_);
  // A usage error has an empty mode and no installation field.
  Write("{\"type\":\"result\",\"mode\":\"\",\"end\":\"usage\",\"succeeded\":false" + Field("exit_status", exitStatus) +
        Field("reason", reason) + "}");
}

void JsonProgress::Write(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  // Flushed at once so a script reading the stream sees each line as it is written.
  std::fflush(out_);
}

}  // namespace freshen
