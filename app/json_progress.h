#pragma once
// `freshen --json`: the run as JSON for scripts and CI, one object a line on
// `out`, each line flushed as it is written.
// While a transfer runs, a line comes for each whole percent it moves (each
// MiB while its size is unknown), not for every block that arrives. The
// fields are in docs/headless.md.

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/update_check.h"
#include "engine/update_sink.h"

namespace freshen {

// What the last line says about the installation.
struct JsonResultFacts {
  std::string mode;          // "update", "verify" or "check"
  std::string installation;  // the installation folder; empty when none was settled
};

class JsonProgress : public UpdateSink, public Notifier {
 public:
  explicit JsonProgress(std::FILE* out) : out_(out) {}

  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult&) override {}  // the result line comes from the front end, with its exit status
  void ShowNotice(const std::string& text) override;

  // The last line of a run, of a check, or of a start that went no further.
  void WriteResult(const RunResult& result, int exitStatus, const JsonResultFacts& facts);
  void WriteResult(const CheckResult& result, int exitStatus, const JsonResultFacts& facts);
  void WriteUsageError(const std::string& reason, int exitStatus);

 private:
  void Write(const std::string& line);

  std::FILE* out_;
  std::mutex mutex_;
  uint64_t lastDone_ = 0;  // of the running step, as last written
};

const char* StepWord(Step step);
const char* StateWord(StepState state);

}  // namespace freshen
