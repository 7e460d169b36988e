/*
 * Fetches the update package into the hold, or reuses a held copy whose hash already matches the
 * manifest's. Before a download it checks free space for the package plus the unpacked files. It
 * then unpacks into the hold against the tree expected from the index, or from the list when there
 * is none, and turns each held entry into an install operation. A package whose content is refused
 * is deleted.
 */
#include "engine/package_download.h"

#include <filesystem>

#include "engine/file_transfer.h"
#include "services/archive.h"
#include "services/free_space.h"
#include "services/install_root.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// Shown only when the environment has a notifier.
constexpr char kNoServerText[] =
    "The update server did not say where to download the update from. The program stays as it is.";
const std::string kHold = kHoldFolderName;

Result<std::vector<InstallOp>> Unpack(RunEnvironment& env, const Installation& installation,
                                      const std::string& packagePath, const ExpectedTree& expected) {
  ProgressEvent step;
  step.step = Step::kUnpack;
  step.name = packagePath;
  env.progress.Begin(step);
  // UnpackIntoHold checks every entry against `expected`; the progress step ends with its success.
  auto held = UnpackIntoHold(packagePath, installation.baseDir, expected);
  env.progress.End(held.ok());
  if (!held) {
    LogError("package " + packagePath + " not installed: " + held.cause());
    return held.status();
  }
  std::vector<InstallOp> ops;
  ops.reserve(held->size());
  for (const HeldEntry& entry : *held) ops.push_back(InstallOpFor(entry));
  return ops;
}

ExpectedTree ExpectedOf(const FilePlan& plan, const ManifestCheck& check) {
  // The index is preferred; from the list alone, sizes are bounded by the manifest's maxFileSize,
  // or by UINT64_MAX when it has none.
  if (plan.index) return ExpectedFromIndex(*plan.index);
  return ExpectedFromList(plan.list, check.manifest.maxFileSize.value_or(UINT64_MAX));
}

// Where the verified package waits in the hold until it is installed.
std::string HeldPackagePath(const Installation& installation, const ManifestCheck& check) {
  // The name depends only on the update version, so a package left by a failed run for the same
  // version is found at the same path.
  return installation.HoldDir() + PackageName(check.flags.updateVersion);
}

}  // namespace

Result<std::vector<InstallOp>> DownloadPackage(RunEnvironment& env, const Installation& installation,
                                               const ManifestCheck& check, const FilePlan& plan) {
  const ManifestFlags& flags = check.flags;
  if (flags.serverUrl.empty()) {
    LogError("no server URL is known; the update package cannot be fetched");
    if (env.notifier) env.notifier->ShowNotice(kNoServerText);
    return Status::Fail("the update server named no download location");
  }
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) return root.status();
  // The hold must be a folder of ours: a link there would take the download elsewhere.
  if (auto hold = root->OpenFolder(kHold, true); !hold) return hold.status();

  const std::string packagePath = HeldPackagePath(installation, check);
  // A manifest without a package size gives 0, so the space check then counts only the unpacked
  // files.
  const uint64_t packageSize = check.manifest.packageSize.value_or(0);
  if (flags.updateSizeKb > 0) env.progress.SetExpectedSizeKb(flags.updateSizeKb);
  env.progress.SetRunTotal(packageSize);
  // The held copy is hashed only when packageHash is well-formed SHA-256 hex; otherwise the
  // package is always fetched.
  const bool arrived = IsSha256Hex(flags.packageHash) && HashFile(packagePath) == flags.packageHash;
  if (arrived) {
    LogInfo("reusing " + packagePath + ", which arrived whole before");
  } else {
    uint64_t unpacked = 0;
    // Entries whose size is only a bound add nothing: exact 100 and bound 200 with a 50-byte
    // package asks for 150 bytes.
    for (const auto& [name, entry] : ExpectedOf(plan, check)) unpacked += entry.sizeIsBound ? 0 : entry.size;
    if (Status space = CheckFreeSpace(installation.HoldDir(), packageSize + unpacked); !space) return space;
    FileTransfer transfer;
    transfer.url = flags.serverUrl + PackageName(flags.updateVersion);
    transfer.localPath = packagePath;
    transfer.expectedHash = flags.packageHash;
    transfer.sizeCap = check.manifest.packageSize.value_or(kNoSizeCap);
    LogInfo("package " + transfer.url);
    ProgressEvent step;
    step.step = Step::kPackage;
    step.name = packagePath;
    if (Status status = DownloadToFile(env, transfer, step); !status) return status;
  }
  // Checked after the download so that a stop does not begin unpacking.
  if (env.Stopping()) return Status::Fail("stopped");
  auto ops = Unpack(env, installation, packagePath, ExpectedOf(plan, check));
  if (!ops) {
    // Its content was refused: it would be refused again.
    std::error_code ec;
    // A removal error is ignored; the unpack failure is still returned.
    fs::remove(PathFromUtf8(packagePath), ec);
  }
  return ops;
}

}  // namespace freshen
