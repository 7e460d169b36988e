#include "engine/blob_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "engine/file_transfer.h"
#include "services/file_io.h"
#include "services/install_root.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/sha256.h"
#include "services/test_hooks.h"
#include "services/zstd_delta.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

const std::string kHold = std::string(kHoldFolderName) + "/";

std::string BlobName(const IndexEntry& entry, const FileForm& form) {
  return form.kind == FormKind::kPatch ? PatchBlobName(form.fromSha256, entry.sha256)
                                       : CompressedBlobName(entry.sha256);
}

// Decodes the held blob into `outputName` and checks what came out against the
// listed hash. A patch's reference is the installed copy, opened without
// following a link; O_NONBLOCK keeps a pipe planted there from stalling the run.
Status Decode(const InstallRoot& root, const std::string& blobName, const std::string& referenceName,
              const std::string& outputName, const IndexEntry& entry) {
  auto frame = root.OpenFile(blobName, O_RDONLY);
  if (!frame) return frame.status();
  UniqueFd reference;
  if (!referenceName.empty()) {
    auto opened = root.OpenFile(referenceName, O_RDONLY | O_NONBLOCK);
    if (!opened) return Status::Fail("the installed copy: " + opened.cause());
    reference = std::move(*opened);
  }
  auto output = root.OpenFile(outputName, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!output) return output.status();
  DecodeFiles files;
  files.frameFd = frame->get();
  files.framePath = root.path() + blobName;
  files.referenceFd = reference.get();
  files.referencePath = root.path() + referenceName;
  files.outputFd = output->get();
  files.outputPath = root.path() + outputName;
  if (Status decoded = DecodeBetween(files, entry.size); !decoded) return decoded;
  if (HashDescriptor(output->get()) != entry.sha256) return Status::Fail("the result does not match the listed hash");
  return Status::Ok();
}

}  // namespace

std::string HeldBlobName(const IndexEntry& entry, const FileForm& form) {
  return BlobName(entry, form).substr(std::strlen(kDeltaFolderName));
}

FormOutcome BringBlobToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                            const std::string& safeName, const IndexEntry& entry, const FileForm& form,
                            ProgressEvent step) {
  auto root = InstallRoot::Open(installation.baseDir);
  if (!root) return {root.status()};
  const std::string blobName = BlobName(entry, form);
  const std::string heldBlob = kHold + HeldBlobName(entry, form);
  auto url = BuildDownloadUrl(check.flags.serverUrl, blobName, {});
  if (!url) return {url.status()};

  // A blob that arrived whole before a run ended is decoded again, not fetched.
  const auto present = root->Stat(heldBlob);
  if (present && present->type == NodeType::kFile) {
    LogInfo("reusing " + installation.baseDir + heldBlob + " for " + safeName);
  } else {
    FileTransfer transfer;
    transfer.url = *url;
    transfer.localPath = installation.baseDir + heldBlob;
    transfer.sizeCap = form.bytes;  // what the index offers; the content is checked once decoded
    LogInfo("fetching " + safeName + " as a " + FormName(form.kind) + " from " + transfer.url);
    step.name = installation.baseDir + safeName;
    if (Status fetched = DownloadToFile(env, transfer, std::move(step)); !fetched) {
      std::error_code ec;
      return {fetched, fs::exists(transfer.localPath + ".part", ec)};
    }
  }
  TestHookPoint("blob-fetched");

  const std::string output = kHold + entry.sha256 + ".out";
  Status decoded = Decode(*root, heldBlob, form.kind == FormKind::kPatch ? safeName : "", output, entry);
  TestHookPoint("blob-decoded");
  if (decoded) decoded = root->Rename(output, kHold + entry.sha256);
  // Decoded or damaged, the blob is of no further use: a damaged one would fail again.
  (void)root->Remove(heldBlob);
  if (!decoded) {
    (void)root->Remove(output);
    return {Status::Fail("the " + std::string(FormName(form.kind)) + " " + *url +
                         " could not be used: " + decoded.cause())};
  }
  return {};
}

}  // namespace freshen
