#pragma once
// Transfers over libcurl. One easy handle is reused across transfers so that
// connections to the update server stay open. Every call comes from one thread
// (the worker); RequestCancel() may come from any thread.
//
// A transfer fails on: a curl error (connect, TLS, time-out, low speed, transfer
// cut short), an HTTP status of 400 or above, a body over the caller's cap, a
// redirect to anything but http/https or more than five of them, a cancel request,
// or a sink that refuses the bytes; the failed Status says which.
// libcurl's types stay inside downloader.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "services/result.h"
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

// Called on the transfer's thread as bytes arrive: received so far, and the
// body's length (0 while the server has not said).
using TransferProgress = std::function<void(uint64_t received, uint64_t total)>;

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
  // URL and cause are logged. Gives the body's SHA-256 (lowercase hex).
  Result<std::string> Fetch(const std::string& url, const std::string& localPath, uint64_t sizeCap);

  // Streams the body into `sink`, calling `progress` (when given) from this thread
  // while the transfer runs. `sizeCap` 0: no cap. The failure's cause is what
  // went wrong ("HTTP 404", "Timeout was reached", "cancelled", ...), without the URL.
  Status Download(const std::string& url, ByteSink& sink, const TransferProgress& progress = {},
                  uint64_t sizeCap = kNoSizeCap);

  // Any thread: aborts the running transfer and every later one until ClearCancel().
  void RequestCancel() { cancelRequested_.store(true); }
  void ClearCancel() { cancelRequested_.store(false); }
  bool CancelRequested() const { return cancelRequested_.load(); }

 private:
  void* handle_;  // the libcurl easy handle
  TransferOptions options_;
  std::atomic<bool> cancelRequested_{false};
};

}  // namespace freshen
