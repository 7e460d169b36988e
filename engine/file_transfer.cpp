#include "engine/file_transfer.h"

#include <filesystem>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// The body lands at "<localPath>.part"; a transfer cut short leaves it there
// for the next run to continue, and only a verified whole takes its place.
Status Transfer(RunEnvironment& env, const FileTransfer& transfer) {
  const std::string partial = transfer.localPath + ".part";
  auto digest =
      env.downloader.FetchResumable(transfer.url, partial, {.sizeCap = transfer.sizeCap}, env.progress.ForTransfer());
  if (!digest) return digest.status();
  if (IsSha256Hex(transfer.expectedHash) && *digest != transfer.expectedHash) {
    (void)DiscardPartial(partial);  // best effort: a leftover is pruned with the hold
    return Status::Fail("content does not match its published hash");
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(partial), PathFromUtf8(transfer.localPath), ec);
  if (ec) {
    (void)DiscardPartial(partial);  // best effort: a leftover is pruned with the hold
    return Status::Fail("cannot store " + transfer.localPath + ": " + ec.message());
  }
  return Status::Ok();
}

}  // namespace

Status DownloadToFile(RunEnvironment& env, const FileTransfer& transfer, ProgressEvent step) {
  step.url = transfer.url;
  env.progress.Begin(std::move(step));
  Status status = Transfer(env, transfer);
  env.progress.End(status.ok());
  if (!status) {
    LogError("download " + transfer.url + " failed: " + status.cause());
    return Status::Fail(transfer.url + ": " + status.cause());
  }
  return status;
}

}  // namespace freshen
