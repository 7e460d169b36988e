#pragma once
// How the engine tells the outside world what it does. The worker thread calls
// these; implementations hand the values to whoever shows them (the page window
// posts them onto the UI thread, headless mode prints, tests record). Every value
// is carried by copy, so nothing the worker later changes is read half-written.

#include <cstdint>
#include <string>

namespace freshen {

// What the page needs to know of the transfer in progress.
struct TransferSnapshot {
  std::string url;
  std::string localPath;       // where the file ends up (what the page names as current file)
  int32_t expectedSizeKb = 0;  // from the manifest; kept from the previous transfer when none given
};

struct ProgressReport {
  uint32_t received = 0;  // bytes received so far, low 32 bits
  uint32_t total = 0;     // total bytes as the transfer reports it, low 32 bits; 0 while unknown
  TransferSnapshot transfer;
};

struct RunResult {
  bool succeeded = false;
  std::string reason;  // short, for a person; empty on success
};

class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  // Worker thread, at each progress report of a transfer.
  virtual void OnUpdateProgress(const ProgressReport& report) = 0;
  // Worker thread, once after the package arrived and once after it was unpacked.
  virtual void OnPackageStep(const TransferSnapshot& transfer) = 0;
  // Worker thread, once per run, also when the run failed.
  virtual void OnUpdateDone(const RunResult& result) = 0;
};

// Something a person must read before the run goes on (a message box in the
// window; a line on stderr in headless mode, which never waits).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void ShowNotice(const std::string& text) = 0;
};

}  // namespace freshen
