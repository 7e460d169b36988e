#include "services/downloader.h"

#include <curl/curl.h>

#include <algorithm>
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

struct Transfer {
  Downloader* owner;
  ByteSink* sink;
  const TransferProgress* progress;
  uint64_t sizeCap;
  uint64_t received = 0;
  bool overCap = false;
  bool sinkFailed = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* opaque) {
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

int OnInfo(void* opaque, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(opaque);
  if (transfer->owner->CancelRequested()) return 1;
  if (*transfer->progress) {
    (*transfer->progress)(static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0)),
                          static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0)));
  }
  return 0;
}

}  // namespace

Downloader::Downloader(TransferOptions options) : handle_(curl_easy_init()), options_(options) {}

Downloader::~Downloader() {
  if (handle_) curl_easy_cleanup(handle_);
}

Status Downloader::Download(const std::string& url, ByteSink& sink, const TransferProgress& progress,
                            uint64_t sizeCap) {
  if (!handle_) return Status::Fail("the transfer library could not be initialised");
  if (CancelRequested()) return Status::Fail("cancelled");
  Transfer transfer{this, &sink, &progress, sizeCap};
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
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &OnInfo);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  if (sizeCap != kNoSizeCap) curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sizeCap));

  const CURLcode code = curl_easy_perform(handle_);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);

  if (code == CURLE_OK) return Status::Ok();
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED) {
    return Status::Fail("body larger than the limit of " + std::to_string(sizeCap) + " bytes");
  }
  if (transfer.sinkFailed) return Status::Fail("the received data could not be stored");
  if (code == CURLE_ABORTED_BY_CALLBACK && CancelRequested()) return Status::Fail("cancelled");
  if (code == CURLE_HTTP_RETURNED_ERROR) return Status::Fail("HTTP " + std::to_string(status));
  return Status::Fail(*errorBuffer ? errorBuffer : curl_easy_strerror(code));
}

Result<std::string> Downloader::Fetch(const std::string& url, const std::string& localPath, uint64_t sizeCap) {
  std::error_code ec;
  // A stale copy must never be read as this transfer's body.
  std::filesystem::remove(localPath, ec);
  const std::string temporary = localPath + ".part";
  Status result = Status::Ok();
  std::string digest;
  {
    HashingFileSink file(temporary);
    if (!file.IsOpen()) {
      LogError("fetch " + url + " failed: cannot write " + temporary);
      return Status::Fail("cannot write " + temporary);
    }
    result = Download(url, file, {}, sizeCap);
    if (!file.Close() && result) result = Status::Fail("cannot write " + temporary);
    digest = file.Digest();
  }
  if (result) {
    std::filesystem::rename(temporary, localPath, ec);
    if (!ec) return digest;
    result = Status::Fail("cannot store " + localPath + ": " + ec.message());
  }
  std::filesystem::remove(temporary, ec);
  LogError("fetch " + url + " failed: " + result.cause());
  return result;
}

}  // namespace freshen
