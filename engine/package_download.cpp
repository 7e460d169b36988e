#include "engine/package_download.h"

#include <filesystem>

#include "engine/file_transfer.h"
#include "services/archive.h"
#include "services/log_line.h"
#include "services/paths.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kNoServerText[] =
    "The update server did not say where to download the update from. The program stays as it is.";

Status Unpack(RunEnvironment& env, const Installation& installation, const std::string& packagePath) {
  ProgressEvent step;
  step.step = Step::kUnpack;
  step.name = packagePath;
  env.progress.Begin(step);
  Status status = UnpackArchive(packagePath, installation.baseDir, installation.HoldDir() + "unpack/");
  env.progress.End(status.ok());
  if (!status) LogError("package " + packagePath + " not installed: " + status.cause());
  return status;
}

}  // namespace

Status DownloadPackage(RunEnvironment& env, const Installation& installation, const ManifestCheck& check) {
  const ManifestFlags& flags = check.flags;
  if (flags.serverUrl.empty()) {
    LogError("no server URL is known; the update package cannot be fetched");
    if (env.notifier) env.notifier->ShowNotice(kNoServerText);
    return Status::Fail("the update server named no download location");
  }
  const std::string packageName = PackageName(flags.updateVersion);
  if (Status made = EnsureDirectory(installation.HoldDir()); !made) return made;

  FileTransfer transfer;
  transfer.url = flags.serverUrl + packageName;
  transfer.localPath = installation.HoldDir() + packageName;
  transfer.expectedHash = flags.packageHash;
  transfer.sizeCap = check.manifest.packageSize.value_or(kNoSizeCap);
  LogInfo("package " + transfer.url);
  if (flags.updateSizeKb > 0) env.progress.SetExpectedSizeKb(flags.updateSizeKb);
  env.progress.SetRunTotal(check.manifest.packageSize.value_or(0));
  ProgressEvent step;
  step.step = Step::kPackage;
  step.name = transfer.localPath;
  Status status = DownloadToFile(env, transfer, step);
  if (status && env.Stopping()) status = Status::Fail("stopped");
  if (status) status = Unpack(env, installation, transfer.localPath);

  std::error_code ec;
  if (!fs::remove(transfer.localPath, ec) && ec) {
    LogWarning("cannot delete " + transfer.localPath + ": " + ec.message());
  }
  return status;
}

}  // namespace freshen
