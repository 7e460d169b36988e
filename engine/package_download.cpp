// Downloads with progress reports: the update package (fetched, checked,
// unpacked into the installation as a whole, deleted) and the shared routine
// that fetches one URL into one file.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/update_context.h"
#include "services/archive.h"
#include "services/file_sink.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kNoServerText[] =
    "The update server did not say where to download the update from. The program stays as it is.";
}  // namespace

Status UpdateContext::DownloadToFile(const std::string& localPath, const std::string& url, int32_t expectedSizeKb,
                                     const std::string& shownPath, const std::string& expectedHash, uint64_t sizeCap) {
  if (expectedSizeKb > 0) currentTransfer_.expectedSizeKb = expectedSizeKb;
  currentTransfer_.localPath = shownPath;
  currentTransfer_.url = url;

  const std::string partial = localPath + ".part";
  HashingFileSink file(partial);
  if (!file.IsOpen()) {
    const std::string cause = "cannot write " + partial + ": " + std::strerror(errno);
    LogError(cause);
    return Status::Fail(cause);
  }
  TransferProgress progress;
  if (sink_) {
    progress = [this](uint64_t received, uint64_t total) {
      ProgressReport report;
      report.received = static_cast<uint32_t>(received);
      report.total = static_cast<uint32_t>(total);
      report.transfer = currentTransfer_;
      sink_->OnUpdateProgress(report);
    };
  }
  const Status transferred = downloader_.Download(url, file, progress, sizeCap);
  std::string cause;
  if (!transferred) {
    cause = transferred.cause();
  } else if (!file.Close()) {
    cause = "cannot write " + partial;
  } else if (const std::string digest = file.Digest(); IsSha256Hex(expectedHash) && digest != expectedHash) {
    cause = "content does not match its published hash";
  }
  file.Close();
  std::error_code ec;
  if (cause.empty()) fs::rename(partial, localPath, ec);
  if (cause.empty() && ec) cause = "cannot store " + localPath + ": " + ec.message();
  if (!cause.empty()) {
    fs::remove(partial, ec);
    LogError("download " + url + " failed: " + cause);
    return Status::Fail(url + ": " + cause);
  }
  return Status::Ok();
}

Status UpdateContext::DownloadPackage(int32_t updateVersion) {
  if (serverUrl_.empty()) {
    LogError("no server URL is known; the update package cannot be fetched");
    if (notifier_) notifier_->ShowNotice(kNoServerText);
    return Status::Fail("the update server named no download location");
  }
  const std::string packageName = PackageName(updateVersion);
  const std::string url = serverUrl_ + packageName;
  LogInfo("package " + url);
  const std::string hold = HoldFolder();
  if (Status made = EnsureDirectory(hold); !made) return made;
  const std::string packagePath = hold + packageName;

  Status status = DownloadToFile(packagePath, url, manifestFlags_.updateSizeKb, packagePath, manifestFlags_.packageHash,
                                 CapFromManifest(kPackageSizeKey, kNoSizeCap));
  if (sink_) sink_->OnPackageStep(currentTransfer_);
  if (status && StopRequested()) status = Status::Fail("stopped");
  if (status) {
    status = UnpackArchive(packagePath, baseDir_, hold + "unpack/");
    if (!status) LogError("package " + packagePath + " not installed: " + status.cause());
  }
  if (sink_) sink_->OnPackageStep(currentTransfer_);

  std::error_code ec;
  if (!fs::remove(packagePath, ec) && ec) {
    LogWarning("cannot delete " + packagePath + ": error " + std::to_string(ec.value()));
  }
  return status;
}

}  // namespace freshen
