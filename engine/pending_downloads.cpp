// Fetches the queued files one after another into the holding area, then
// installs them together. A file whose installed copy already has the listed
// hash is not fetched; one that a failed run left verified in the holding area
// is not fetched again.

#include <filesystem>
#include <set>
#include <vector>

#include "engine/current_copies.h"
#include "engine/update_context.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// Content-addressed when the list gives a hash; otherwise keyed by name and value.
std::string HoldNameFor(const std::string& name, const std::string& value) {
  return IsSha256Hex(value) ? value : "x-" + Sha256Hex(name + '\n' + value);
}

}  // namespace

Status UpdateContext::DownloadPendingFiles() {
  arrivedFiles_.clear();
  size_t failed = 0;
  std::string firstCause;
  std::string name;
  std::string value;
  CurrentCopyCheck currentCopies(baseDir_, {pendingFiles_.begin(), pendingFiles_.end()}, stopRequested_);
  for (size_t index = 0; TakePendingFile(name, value); ++index) {
    if (StopRequested()) {
      pendingFiles_.clear();
      return Status::Fail("stopped");
    }
    if (currentCopies.IsCurrent(index)) continue;
    if (Status status = DownloadPendingFile(name, value); !status) {
      if (failed++ == 0) firstCause = status.cause();
    }
  }
  if (StopRequested()) return Status::Fail("stopped");
  if (failed > 0) {
    return Status::Fail(std::to_string(failed) + " file(s) could not be fetched; first: " + firstCause);
  }
  return InstallArrivedFiles();
}

Status UpdateContext::DownloadPendingFile(const std::string& name, const std::string& value) {
  const auto safe = SafeRelativePath(name);
  if (!safe || IsReservedName(*safe)) {
    LogError("refused \"" + name + "\": it lies outside the installation or is reserved");
    return Status::Fail("refused file name " + name);
  }
  const std::string target = baseDir_ + *safe;
  const std::string hold = HoldFolder();
  const std::string held = hold + HoldNameFor(name, value);
  std::error_code ec;
  if (fs::exists(held, ec) && (!IsSha256Hex(value) || HashFile(held) == value)) {
    LogInfo("reusing " + held + " for " + target);
    arrivedFiles_.emplace_back(*safe, held);
    return Status::Ok();
  }
  if (Status made = EnsureDirectory(hold); !made) return made;

  const std::string url = BuildDownloadUrl(serverUrl_ + name, value);
  LogInfo("fetching " + target + " from " + url);
  Status status = DownloadToFile(held, url, -1, target, value, CapFromManifest(kMaxFileSizeKey, kNoSizeCap));
  if (status) arrivedFiles_.emplace_back(*safe, held);
  return status;
}

Status UpdateContext::InstallArrivedFiles() {
  std::vector<Placement> placements;
  placements.reserve(arrivedFiles_.size());
  std::set<std::string> seen;
  // The last arrival of a name wins, as in the list it came from.
  for (auto it = arrivedFiles_.rbegin(); it != arrivedFiles_.rend(); ++it) {
    if (seen.insert(it->first).second) placements.push_back({it->second, it->first});
  }
  Status installed = InstallTogether(placements, baseDir_);
  if (!installed) {
    LogError("files not installed: " + installed.cause());
    return installed;
  }
  std::error_code ec;
  for (const Placement& placement : placements) fs::remove(placement.source, ec);
  LogInfo("installed " + std::to_string(placements.size()) + " file(s)");
  arrivedFiles_.clear();
  return Status::Ok();
}

void UpdateContext::CleanHoldFolder(const KeyValueMap& list) const {
  std::error_code ec;
  const std::string hold = HoldFolder();
  if (!fs::is_directory(hold, ec)) return;
  std::set<std::string> wanted;
  for (const auto& [name, value] : list) wanted.insert(HoldNameFor(name, value));
  for (const auto& entry : fs::directory_iterator(hold, ec)) {
    const std::string file = entry.path().filename().string();
    if (wanted.contains(file)) continue;
    std::error_code removeError;
    fs::remove_all(entry.path(), removeError);
  }
}

}  // namespace freshen
