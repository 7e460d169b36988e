#pragma once
// How the engine tells the outside world what it does: a stream of typed
// progress events and one result per run. The worker thread calls these;
// implementations hand the values on (the page window posts them onto the UI
// thread, headless mode prints, tests record). Every value is carried by copy,
// so nothing the worker later changes is read half-written.

#include <cstdint>
#include <string>

namespace freshen {

// The steps of a run, in the order they can occur.
enum class Step {
  kManifest,  // the manifest (and its signature)
  kList,      // the file list
  kFile,      // one file of a per-file update: fileIndex of fileCount
  kPackage,   // the update package's download
  kUnpack,    // the package unpacked into the holding area
  kInstall,   // what arrived moved into the installation
};

enum class StepState {
  kStarted,
  kRunning,  // bytes moved; sent as a transfer reports them
  kDone,
  kFailed,
};

struct ProgressEvent {
  Step step = Step::kManifest;
  StepState state = StepState::kStarted;
  std::string name;        // what the step works on: the installed path of a file, the package's path
  std::string url;         // the transfer's URL, empty for steps without one
  uint32_t fileIndex = 0;  // kFile: 1-based
  uint32_t fileCount = 0;  // kFile: files this pass fetches
  uint64_t stepDone = 0;   // bytes of this step so far
  uint64_t stepTotal = 0;  // bytes this step expects; 0 while unknown
  uint64_t runDone = 0;    // bytes of the whole update so far
  uint64_t runTotal = 0;   // bytes the whole update expects; 0 while unknown
  // The package's size in KiB as the manifest announces it (0: none); the page
  // divides by it when a transfer gives no length.
  int32_t expectedSizeKb = 0;
  // The release the server offers (its manifest's sequence), from the manifest
  // step's end on; 0 while unknown or when the manifest carries none.
  int64_t release = 0;
};

// How a run left the installation; the front-ends turn it into exit statuses
// and decide whether the program may start.
enum class RunEnd {
  kCurrent,     // updated, or already current: the installation is the server's release
  kFailed,      // the update failed; the installation is whole (the release it held before)
  kLocked,      // another run holds the installation; this one changed nothing
  kUnfinished,  // an interrupted install could not be finished: the tree is neither release
};

struct RunResult {
  bool succeeded = false;
  std::string reason;  // short, for a person; empty on success
  RunEnd end = RunEnd::kFailed;
  // What this run finished (or undid) of an install a killed run had left, before
  // anything else; empty when there was none. A failure after it left the
  // installation as that made it, not as the run found it.
  std::string finishedFirst;

  // The program may be started: the tree holds one whole release.
  bool InstallationWhole() const { return end == RunEnd::kCurrent || end == RunEnd::kFailed; }
};

class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  // Worker thread: every step's start and end, and byte progress while it runs.
  virtual void OnProgress(const ProgressEvent& event) = 0;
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
