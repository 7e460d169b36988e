#pragma once
// The one routine that brings a URL into a local file during an update: the
// body lands under a temporary name, is hashed as it arrives, and only a
// complete, verified body takes the file's place. The step is reported to the
// run's progress from its start to its end.

#include <cstdint>
#include <string>

#include "engine/run_environment.h"
#include "services/status.h"

namespace freshen {

struct FileTransfer {
  std::string url;
  std::string localPath;
  std::string expectedHash;  // SHA-256 as lowercase hex; anything else is not checked
  uint64_t sizeCap = kNoSizeCap;
};

// On failure nothing is left at `transfer.localPath` (an interrupted transfer
// keeps its bytes beside it for the next call to continue) and the cause names the URL.
// `step` says what the page is told (step, name, file index).
Status DownloadToFile(RunEnvironment& env, const FileTransfer& transfer, ProgressEvent step);

}  // namespace freshen
