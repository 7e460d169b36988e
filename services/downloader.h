#pragma once
// Transfers over libcurl. One easy handle is reused across transfers so that
// connections to the update server stay open. Every call comes from one thread
// (the worker); RequestCancel() may come from any thread.
//
// A transfer fails on: a curl error (connect, TLS, time-out, low speed, transfer
// cut short), an HTTP status of 400 or above, a body over the caller's cap, a
// redirect to anything but http/https or more than five of them, a cancel request,
// or a sink that refuses the bytes. The cause of the last failure is kept.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "services/release_format.h"
#include "services/status.h"

namespace freshen {

inline constexpr uint64_t kNoSizeCap = 0;

struct TransferOptions {
  long connectTimeoutS = 15;
  long lowSpeedTimeoutS = 30;  // abort when below kLowSpeedBytes/s for this long
};

// Receives the body bytes in order. Returning false aborts the transfer.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const char* data, size_t size) = 0;
};

// libcurl's transfer-info callback: user, total to receive, received, total to send, sent.
using ProgressCallback = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

class Downloader {
 public:
  explicit Downloader(TransferOptions options = {});
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void SetOptions(TransferOptions options) { options_ = options; }

  // Stores the body at `localPath`, replacing what was there, only when the whole
  // transfer succeeded: it lands in a temporary file beside the target first. On
  // failure nothing is left at `localPath` (an older copy is removed too), and the
  // URL and cause are logged. `digest`, when given, receives the body's SHA-256.
  Status Fetch(const std::string& url, const std::string& localPath, uint64_t sizeCap = kListSizeCap,
               std::string* digest = nullptr);

  // Streams the body into `sink`, calling `progress` (when given) from this thread
  // while the transfer runs. `sizeCap` 0: no cap. Returns a code for FailureCode().
  int Download(const std::string& url, ByteSink& sink, ProgressCallback progress, void* user,
               uint64_t sizeCap = kNoSizeCap);

  // 0 when the transfer that returned `result` succeeded, nonzero otherwise.
  static int FailureCode(int result) { return result; }

  // Why the last transfer failed ("HTTP 404", "Timeout was reached", ...).
  const std::string& LastCause() const { return lastCause_; }
  // Effective URL of the last transfer, after redirects.
  const std::string& LastUrl() const { return lastUrl_; }

  // Any thread: aborts the running transfer and every later one until ClearCancel().
  void RequestCancel() { cancelRequested_.store(true); }
  void ClearCancel() { cancelRequested_.store(false); }
  bool CancelRequested() const { return cancelRequested_.load(); }

 private:
  struct Transfer;
  static size_t OnBody(char* data, size_t size, size_t count, void* transfer);
  static int OnInfo(void* transfer, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  CURL* handle_;
  TransferOptions options_;
  std::atomic<bool> cancelRequested_{false};
  std::string lastCause_;
  std::string lastUrl_;
};

}  // namespace freshen
