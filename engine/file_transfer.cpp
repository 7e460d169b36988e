#include "engine/file_transfer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "services/file_sink.h"
#include "services/log_line.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

Status Transfer(RunEnvironment& env, const FileTransfer& transfer) {
  const std::string partial = transfer.localPath + ".part";
  HashingFileSink file(partial);
  if (!file.IsOpen()) return Status::Fail("cannot write " + partial + ": " + std::strerror(errno));
  Status status = env.downloader.Download(transfer.url, file, env.progress.ForTransfer(), transfer.sizeCap);
  if (status && !file.Close()) status = Status::Fail("cannot write " + partial);
  if (status && IsSha256Hex(transfer.expectedHash) && file.Digest() != transfer.expectedHash) {
    status = Status::Fail("content does not match its published hash");
  }
  file.Close();
  std::error_code ec;
  if (status) fs::rename(partial, transfer.localPath, ec);
  if (status && ec) status = Status::Fail("cannot store " + transfer.localPath + ": " + ec.message());
  if (!status) fs::remove(partial, ec);
  return status;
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
