#include "services/downloader.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "services/file_sink.h"
#include "services/log_line.h"

namespace freshen {
namespace {

constexpr long kMaxRedirects = 5;
constexpr long kLowSpeedBytesPerSecond = 1;
// libcurl's default of 16 KiB costs a receive call, a body callback and a
// progress callback per 16 KiB; large packages arrive with far fewer of each.
constexpr long kReceiveBufferBytes = 256 * 1024;

}  // namespace

struct Downloader::Transfer {
  Downloader* owner;
  ByteSink* sink;
  ProgressCallback progress;
  void* user;
  uint64_t sizeCap;
  uint64_t received = 0;
  bool overCap = false;
  bool sinkFailed = false;
};

Downloader::Downloader(TransferOptions options) : handle_(curl_easy_init()), options_(options) {}

Downloader::~Downloader() {
  if (handle_) curl_easy_cleanup(handle_);
}

size_t Downloader::OnBody(char* data, size_t size, size_t count, void* opaque) {
  auto* transfer = static_cast<Transfer*>(opaque);
  const size_t bytes = size * count;
  transfer->received += bytes;
  // Bodies without a Content-Length are only caught here.
  if (transfer->sizeCap != kNoSizeCap && transfer->received > transfer->sizeCap) {
    transfer->overCap = true;
    return 0;
  }
  if (!transfer->sink->Write(data, bytes)) {
    transfer->sinkFailed = true;
    return 0;
  }
  return bytes;
}

int Downloader::OnInfo(void* opaque, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(opaque);
  if (transfer->owner->CancelRequested()) return 1;
  if (transfer->progress) return transfer->progress(transfer->user, dltotal, dlnow, ultotal, ulnow);
  return 0;
}

int Downloader::Download(const std::string& url, ByteSink& sink, ProgressCallback progress, void* user,
                         uint64_t sizeCap) {
  lastCause_.clear();
  lastUrl_ = url;
  if (!handle_) {
    lastCause_ = "the transfer library could not be initialised";
    return CURLE_FAILED_INIT;
  }
  if (CancelRequested()) {
    lastCause_ = "cancelled";
    return CURLE_ABORTED_BY_CALLBACK;
  }
  Transfer transfer{this, &sink, progress, user, sizeCap};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Reset keeps the connection cache, so one server's connections stay open.
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutS);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, options_.lowSpeedTimeoutS);
  curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, "freshen/0.1");
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Downloader::OnBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Downloader::OnInfo);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  if (sizeCap != kNoSizeCap) curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sizeCap));

  const CURLcode code = curl_easy_perform(handle_);
  char* effective = nullptr;
  if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) lastUrl_ = effective;
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);

  if (code == CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED) {
    lastCause_ = "body larger than the limit of " + std::to_string(sizeCap) + " bytes";
  } else if (transfer.sinkFailed) {
    lastCause_ = "the received data could not be stored";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && CancelRequested()) {
    lastCause_ = "cancelled";
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    lastCause_ = "HTTP " + std::to_string(status);
  } else {
    lastCause_ = *errorBuffer ? errorBuffer : curl_easy_strerror(code);
  }
  return code;
}

Status Downloader::Fetch(const std::string& url, const std::string& localPath, uint64_t sizeCap, std::string* digest) {
  std::error_code ec;
  // A stale copy must never be read as this transfer's body.
  std::filesystem::remove(localPath, ec);
  const std::string temporary = localPath + ".part";
  int result;
  {
    HashingFileSink file(temporary);
    if (!file.IsOpen()) {
      lastCause_ = "cannot write " + temporary;
      LogError("fetch " + url + " failed: " + lastCause_);
      return Status::Fail(lastCause_);
    }
    result = Download(url, file, nullptr, nullptr, sizeCap);
    if (!file.Close() && result == 0) {
      lastCause_ = "cannot write " + temporary;
      result = CURLE_WRITE_ERROR;
    }
    if (digest) *digest = file.Digest();
  }
  if (FailureCode(result) == 0) {
    std::filesystem::rename(temporary, localPath, ec);
    if (!ec) return Status::Ok();
    lastCause_ = "cannot store " + localPath + ": " + ec.message();
  }
  std::filesystem::remove(temporary, ec);
  LogError("fetch " + url + " failed: " + lastCause_);
  return Status::Fail(lastCause_);
}

}  // namespace freshen
