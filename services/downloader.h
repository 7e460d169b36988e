#pragma once
// Transfers over libcurl. One easy handle is reused across transfers so that
// connections to the update server stay open. Every call comes from one thread
// (the worker); RequestCancel() may come from any thread.
//
// A transfer fails on: a curl error (connect, TLS, transfer cut short), a speed
// below the minimum for a whole window, a call's deadline, an HTTP status of 400
// or above (seen before any of the body counts), a body over the caller's cap, a
// redirect to anything but http/https or more than five of them, a cancel request,
// or a sink that refuses the bytes; the failed Status says which.
// Every descriptor a transfer opens is close-on-exec.
// libcurl's types stay inside downloader.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "services/result.h"
#include "services/status.h"

namespace freshen {

class HashWorker;

inline constexpr uint64_t kNoSizeCap = 0;

// What every transfer of one Downloader keeps to (from the settings).
struct TransferOptions {
  long connectTimeoutS = 15;
  // A transfer that moves fewer than minSpeedBytes a second, averaged over
  // minSpeedWindowS seconds, is given up. 1 KiB/s over 30 s: a poor mobile link
  // (GPRS gives several KiB/s) passes with room to spare and rides out a short
  // radio gap, while a stalled or dripping server is dropped within half a
  // minute instead of never. 0 bytes: no minimum.
  long minSpeedWindowS = 30;
  long minSpeedBytes = 1024;
  // Trusted certificate authorities instead of the system's: a PEM file, and a
  // folder of hashed certificates (c_rehash). Empty: the system's store.
  std::string caFile{};
  std::string caPath{};
};

// What one call keeps to.
struct TransferLimits {
  uint64_t sizeCap = kNoSizeCap;  // bytes of the whole body; kNoSizeCap: none
  long deadlineS = 0;             // seconds for the whole transfer, connecting included; 0: none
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

  void SetOptions(TransferOptions options) { options_ = std::move(options); }

  // Stores the body at `localPath`, replacing what was there, only when the whole
  // transfer succeeded: it lands in a temporary file beside the target first. On
  // failure nothing is left at `localPath` (an older copy is removed too), and the
  // URL and cause are logged. Gives the body's SHA-256 (lowercase hex).
  Result<std::string> Fetch(const std::string& url, const std::string& localPath, const TransferLimits& limits);
  Result<std::string> Fetch(const std::string& url, const std::string& localPath, uint64_t sizeCap) {
    return Fetch(url, localPath, TransferLimits{.sizeCap = sizeCap});
  }

  // Streams the body into `sink`, calling `progress` (when given) from this thread
  // while the transfer runs. The failure's cause is what went wrong ("HTTP 404",
  // "slower than ...", "cancelled", ...), without the URL.
  Status Download(const std::string& url, ByteSink& sink, const TransferLimits& limits,
                  const TransferProgress& progress = {});
  Status Download(const std::string& url, ByteSink& sink, const TransferProgress& progress = {},
                  uint64_t sizeCap = kNoSizeCap) {
    return Download(url, sink, TransferLimits{.sizeCap = sizeCap}, progress);
  }

  // Brings the file at `partialPath` to the whole body of `url` and gives the
  // SHA-256 of the whole file. Bytes left there by an interrupted call for the
  // same URL are continued with a range request guarded by If-Range (the
  // validator kept in ResumeRecordPath(partialPath)) and hashed first; a server
  // that sends the whole body instead, a 416, or an answer that does not fit the
  // request starts the file over from zero; a file that holds every byte the
  // server announced is not fetched again. The hash decides whether the result is
  // right: on a mismatch the caller discards the file (DiscardPartial).
  // On success the record is gone and the file holds the body. On failure the
  // bytes stay for the next call when the transfer was interrupted (cut, too
  // slow, deadline, cancel) and the server gave a validator; otherwise the file
  // and the record are removed. `progress` counts the whole file, kept bytes
  // included; `limits.sizeCap` applies to the whole file.
  Result<std::string> FetchResumable(const std::string& url, const std::string& partialPath,
                                     const TransferLimits& limits = {}, const TransferProgress& progress = {});

  // Any thread: aborts the running transfer and every later one until ClearCancel().
  void RequestCancel() { cancelRequested_.store(true); }
  void ClearCancel() { cancelRequested_.store(false); }
  bool CancelRequested() const { return cancelRequested_.load(); }

 private:
  struct Request;
  struct Outcome;
  Outcome Perform(const std::string& url, ByteSink& sink, const TransferLimits& limits,
                  const TransferProgress& progress, const Request& request);
  HashWorker* Hasher();

  void* handle_;  // the libcurl easy handle
  TransferOptions options_;
  std::atomic<bool> cancelRequested_{false};
  std::unique_ptr<HashWorker> hasher_;  // made on the first download to a file
};

// Where FetchResumable keeps what it needs to continue `partialPath`.
std::string ResumeRecordPath(const std::string& partialPath);

// Removes a partial download and its record; missing ones are no failure.
Status DiscardPartial(const std::string& partialPath);

}  // namespace freshen
