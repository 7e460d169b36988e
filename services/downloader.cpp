#include "services/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "services/file_io.h"
#include "services/file_sink.h"
#include "services/hash_worker.h"
#include "services/key_value_file.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/sha256.h"
#include "services/socket_inheritance.h"

namespace freshen {

using Clock = std::chrono::steady_clock;

namespace {

// The final response's status line and the headers that continuing a download needs.
struct ResponseHead {
  long status = 0;
  int64_t contentLength = -1;  // of this response's body; -1: not given
  std::string etag;
  std::string lastModified;
  std::string date;
  std::string contentRange;
  std::string contentEncoding;
};

// Checks the final response before its first body byte (or at its end when the
// body is empty): gives how many bytes of the whole body the sink already holds,
// or the failure that aborts the transfer.
using HeadCheck = std::function<Result<uint64_t>(const ResponseHead&)>;

enum class Stop { kNone, kHttpError, kOverCap, kSinkFailed, kHeadRefused, kCancelled, kTooSlow, kDeadline, kTransport };

}  // namespace

struct Downloader::Request {
  std::string range;    // "N-": the body from byte N on
  std::string ifRange;  // the validator that must still hold for the range to be sent
  bool identity = false;
  HeadCheck onHead;
};

struct Downloader::Outcome {
  Status status = Status::Ok();
  Stop stop = Stop::kNone;
  long httpStatus = 0;
};

namespace {

constexpr long kMaxRedirects = 5;
// libcurl's default of 16 KiB costs a receive call, a body callback and a
// progress callback per 16 KiB; large packages arrive with far fewer of each.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr char kRecordSuffix[] = ".resume";

// Bytes per second averaged over a sliding window of whole seconds. libcurl calls
// the progress callback about once a second even while nothing arrives, which is
// what lets a stalled transfer be noticed here.
class SpeedWatch {
 public:
  SpeedWatch(long minBytesPerS, long windowS) : minBytesPerS_(minBytesPerS), window_(std::chrono::seconds(windowS)) {}

  bool TooSlow(Clock::time_point now, uint64_t received) {
    if (minBytesPerS_ <= 0 || window_.count() <= 0) return false;
    if (!samples_.empty() && received < samples_.back().received) samples_.clear();  // a redirect starts counting anew
    if (samples_.empty() || now - samples_.back().when >= std::chrono::seconds(1)) samples_.push_back({now, received});
    // Keep the newest sample that is at least a window old: the average is taken from there.
    while (samples_.size() >= 2 && now - samples_[1].when >= window_) samples_.pop_front();
    const Sample& from = samples_.front();
    const auto watched = now - from.when;
    if (watched < window_) return false;
    const double seconds = std::chrono::duration<double>(watched).count();
    return static_cast<double>(received - from.received) < static_cast<double>(minBytesPerS_) * seconds;
  }

 private:
  struct Sample {
    Clock::time_point when;
    uint64_t received;
  };
  long minBytesPerS_;
  std::chrono::seconds window_;
  std::deque<Sample> samples_;
};

struct Transfer {
  Downloader* owner;
  CURL* easy;
  ByteSink* sink;
  const TransferProgress* progress;
  const TransferLimits* limits;
  const HeadCheck* onHead;
  SpeedWatch speed;
  ResponseHead head{};
  bool headChecked = false;
  uint64_t held = 0;  // bytes of the whole body the sink held before this response
  uint64_t received = 0;
  Stop stop = Stop::kNone;
  std::string refusal{};  // the head check's cause
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool NameIs(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Every response's status line comes before its headers and its body, so an
// error page is refused here before any of it counts against the size cap.
size_t OnHeader(char* data, size_t size, size_t count, void* opaque) {
  auto* transfer = static_cast<Transfer*>(opaque);
  const size_t bytes = size * count;
  const std::string_view line = Trim(std::string_view(data, bytes));
  if (line.starts_with("HTTP/")) {
    transfer->head = ResponseHead{};  // a redirect's or an interim response's headers are not the final ones
    const size_t space = line.find(' ');
    long status = 0;
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      status = status * 10 + (line[i] - '0');
    }
    transfer->head.status = status;
    if (status >= 400) {
      transfer->stop = Stop::kHttpError;
      return 0;
    }
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string value(Trim(line.substr(colon + 1)));
  ResponseHead& head = transfer->head;
  if (NameIs(name, "etag")) {
    head.etag = value;
  } else if (NameIs(name, "last-modified")) {
    head.lastModified = value;
  } else if (NameIs(name, "date")) {
    head.date = value;
  } else if (NameIs(name, "content-range")) {
    head.contentRange = value;
  } else if (NameIs(name, "content-encoding")) {
    head.contentEncoding = value;
  }
  return bytes;
}

bool CheckHead(Transfer& transfer) {
  transfer.headChecked = true;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  transfer.head.contentLength = length;
  if (*transfer.onHead) {
    Result<uint64_t> held = (*transfer.onHead)(transfer.head);
    if (!held) {
      transfer.stop = Stop::kHeadRefused;
      transfer.refusal = held.cause();
      return false;
    }
    transfer.held = *held;
  }
  const uint64_t cap = transfer.limits->sizeCap;
  if (cap != kNoSizeCap && length >= 0 && transfer.held + static_cast<uint64_t>(length) > cap) {
    transfer.stop = Stop::kOverCap;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* opaque) {
  auto* transfer = static_cast<Transfer*>(opaque);
  if (!transfer->headChecked && !CheckHead(*transfer)) return 0;
  const size_t bytes = size * count;
  transfer->received += bytes;
  // Bodies without a Content-Length are only caught here.
  const uint64_t cap = transfer->limits->sizeCap;
  if (cap != kNoSizeCap && transfer->held + transfer->received > cap) {
    transfer->stop = Stop::kOverCap;
    return 0;
  }
  if (!transfer->sink->Write(data, bytes)) {
    transfer->stop = Stop::kSinkFailed;
    return 0;
  }
  return bytes;
}

int OnInfo(void* opaque, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(opaque);
  if (transfer->owner->CancelRequested()) {
    transfer->stop = Stop::kCancelled;
    return 1;
  }
  const auto now = static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0));
  const auto total = static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0));
  if (transfer->speed.TooSlow(Clock::now(), now)) {
    transfer->stop = Stop::kTooSlow;
    return 1;
  }
  if (*transfer->progress) {
    (*transfer->progress)(transfer->held + now, total > 0 ? transfer->held + total : 0);
  }
  return 0;
}

std::string Seconds(long seconds) { return std::to_string(seconds) + " s"; }

// libcurl ends the connect time-out and the call's deadline alike. The deadline
// caps connecting too, so when it is the shorter every time-out is the deadline;
// otherwise the two fall far apart, and the time taken says which one it was
// (libcurl's own clock may be a millisecond ahead of this one).
bool DeadlinePassed(Clock::duration elapsed, long connectTimeoutS, const TransferLimits& limits) {
  if (limits.deadlineS <= 0) return false;
  const auto deadline = std::chrono::seconds(limits.deadlineS);
  const auto connectLimit = std::chrono::seconds(connectTimeoutS > 0 ? connectTimeoutS : 300);  // libcurl's default
  return deadline <= connectLimit || elapsed * 2 >= deadline + connectLimit;
}

}  // namespace

Downloader::Downloader(TransferOptions options) : handle_(curl_easy_init()), options_(std::move(options)) {}

Downloader::~Downloader() {
  if (handle_) curl_easy_cleanup(handle_);
}

HashWorker* Downloader::Hasher() {
  if (!hasher_) hasher_ = std::make_unique<HashWorker>();
  return hasher_.get();
}

Downloader::Outcome Downloader::Perform(const std::string& url, ByteSink& sink, const TransferLimits& limits,
                                        const TransferProgress& progress, const Request& request) {
  if (!handle_) return {Status::Fail("the transfer library could not be initialised"), Stop::kTransport};
  if (CancelRequested()) return {Status::Fail("cancelled"), Stop::kCancelled};
  Transfer transfer{this,
                    static_cast<CURL*>(handle_),
                    &sink,
                    &progress,
                    &limits,
                    &request.onHead,
                    SpeedWatch(options_.minSpeedBytes, options_.minSpeedWindowS)};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (!request.ifRange.empty()) headers = curl_slist_append(headers, ("If-Range: " + request.ifRange).c_str());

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
  if (limits.deadlineS > 0) curl_easy_setopt(handle_, CURLOPT_TIMEOUT, limits.deadlineS);
  // A range counts bytes of what is sent; with a content coding that is not the file.
  if (!request.identity) curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.range.empty()) curl_easy_setopt(handle_, CURLOPT_RANGE, request.range.c_str());
  if (headers) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  // Each replaces the system's store; the other one must not add it back. A store the TLS library
  // cannot take (Schannel has no folder of certificates) fails the transfer: falling back to the
  // system's store would trust more than the settings allow.
  CURLcode storeRefused = CURLE_OK;
  if (!options_.caFile.empty() || !options_.caPath.empty()) {
    curl_easy_setopt(handle_, CURLOPT_CAINFO, options_.caFile.empty() ? nullptr : options_.caFile.c_str());
    const CURLcode path =
        curl_easy_setopt(handle_, CURLOPT_CAPATH, options_.caPath.empty() ? nullptr : options_.caPath.c_str());
    if (!options_.caPath.empty()) storeRefused = path;
  }
  curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, "freshen/0.1");
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &OnInfo);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);

  const DescriptorSnapshot before = OpenDescriptors();
  const Clock::time_point started = Clock::now();
  CURLcode code = storeRefused == CURLE_OK ? curl_easy_perform(handle_) : storeRefused;
  const Clock::duration elapsed = Clock::now() - started;
  // After every transfer: a resolver's or a reconnect's socket pair can come later too.
  MarkNewLocalSocketsCloseOnExec(before);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // An empty body never reached OnBody; its head is checked all the same.
  if (code == CURLE_OK && !transfer.headChecked && !CheckHead(transfer)) code = CURLE_WRITE_ERROR;

  Outcome outcome;
  outcome.httpStatus = transfer.head.status;
  if (code == CURLE_OK) return outcome;
  outcome.stop = transfer.stop;
  switch (transfer.stop) {
    case Stop::kHttpError: outcome.status = Status::Fail("HTTP " + std::to_string(transfer.head.status)); break;
    case Stop::kOverCap:
      outcome.status = Status::Fail("body larger than the limit of " + std::to_string(limits.sizeCap) + " bytes");
      break;
    case Stop::kSinkFailed: outcome.status = Status::Fail("the received data could not be stored"); break;
    case Stop::kHeadRefused: outcome.status = Status::Fail(transfer.refusal); break;
    case Stop::kCancelled: outcome.status = Status::Fail("cancelled"); break;
    case Stop::kTooSlow:
      outcome.status = Status::Fail("slower than " + std::to_string(options_.minSpeedBytes) + " bytes/s for " +
                                    Seconds(options_.minSpeedWindowS) + " (the minimum speed)");
      break;
    case Stop::kDeadline:
    case Stop::kTransport:
    case Stop::kNone: {
      if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        outcome.stop = Stop::kHttpError;
        outcome.httpStatus = status;
        outcome.status = Status::Fail("HTTP " + std::to_string(status));
      } else if (code == CURLE_OPERATION_TIMEDOUT && DeadlinePassed(elapsed, options_.connectTimeoutS, limits)) {
        outcome.stop = Stop::kDeadline;
        outcome.status = Status::Fail("not complete within its deadline of " + Seconds(limits.deadlineS));
      } else if (code == CURLE_FILESIZE_EXCEEDED) {
        outcome.stop = Stop::kOverCap;
        outcome.status = Status::Fail("body larger than the limit of " + std::to_string(limits.sizeCap) + " bytes");
      } else {
        outcome.stop = Stop::kTransport;
        outcome.status = Status::Fail(*errorBuffer ? errorBuffer : curl_easy_strerror(code));
      }
      break;
    }
  }
  return outcome;
}

Status Downloader::Download(const std::string& url, ByteSink& sink, const TransferLimits& limits,
                            const TransferProgress& progress) {
  return Perform(url, sink, limits, progress, Request{}).status;
}

Result<std::string> Downloader::Fetch(const std::string& url, const std::string& localPath,
                                      const TransferLimits& limits) {
  std::error_code ec;
  // A stale copy must never be read as this transfer's body.
  std::filesystem::remove(PathFromUtf8(localPath), ec);
  const std::string temporary = localPath + ".part";
  Status result = Status::Ok();
  std::string digest;
  {
    HashingFileSink file(temporary, SinkStart::kEmpty, Hasher());
    if (!file.IsOpen()) {
      LogError("fetch " + url + " failed: cannot write " + temporary);
      return Status::Fail("cannot write " + temporary);
    }
    result = Download(url, file, limits);
    if (!file.Close() && result) result = Status::Fail("cannot write " + temporary);
    digest = file.Digest();
  }
  if (result) {
    std::filesystem::rename(PathFromUtf8(temporary), PathFromUtf8(localPath), ec);
    if (!ec) return digest;
    result = Status::Fail("cannot store " + localPath + ": " + ec.message());
  }
  std::filesystem::remove(PathFromUtf8(temporary), ec);
  LogError("fetch " + url + " failed: " + result.cause());
  return result;
}

// ---- Continuing interrupted downloads ----

namespace {

constexpr char kUrlKey[] = "url";
constexpr char kEtagKey[] = "etag";
constexpr char kLastModifiedKey[] = "last-modified";
constexpr char kLengthKey[] = "length";

// What the record beside a partial file says about the body it began.
struct ResumeRecord {
  std::string validator;  // for If-Range: a strong ETag, or else a Last-Modified date
  bool isEtag = false;
  std::optional<uint64_t> length;  // of the whole body, when the server said
};

bool HasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::optional<uint64_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The validator that may go into If-Range: a weak ETag may not, and a date only
// when it is strong, that is at least a second older than the answer's Date.
std::optional<ResumeRecord> RecordFromHead(const ResponseHead& head, uint64_t wholeLength) {
  ResumeRecord record;
  if (!head.etag.empty() && !head.etag.starts_with("W/") && !HasControlCharacters(head.etag)) {
    record.validator = head.etag;
    record.isEtag = true;
  } else if (!head.lastModified.empty() && !head.date.empty() && !HasControlCharacters(head.lastModified)) {
    const time_t modified = curl_getdate(head.lastModified.c_str(), nullptr);
    const time_t answered = curl_getdate(head.date.c_str(), nullptr);
    if (modified < 0 || answered < 0 || answered - modified < 1) return std::nullopt;
    record.validator = head.lastModified;
  } else {
    return std::nullopt;
  }
  if (head.contentLength >= 0) record.length = wholeLength;
  return record;
}

std::optional<ResumeRecord> ReadRecord(const std::string& path, const std::string& url) {
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  const KeyValueMap entries = ParseRecords(*text);
  const auto found = [&entries](const char* key) -> const std::string* {
    const auto entry = entries.find(key);
    return entry == entries.end() ? nullptr : &entry->second;
  };
  // A record for another URL describes another body.
  if (const std::string* recorded = found(kUrlKey); !recorded || *recorded != url) return std::nullopt;
  ResumeRecord record;
  if (const std::string* etag = found(kEtagKey); etag && !etag->empty()) {
    record.validator = *etag;
    record.isEtag = true;
  } else if (const std::string* date = found(kLastModifiedKey); date && !date->empty()) {
    record.validator = *date;
  } else {
    return std::nullopt;
  }
  if (const std::string* length = found(kLengthKey)) {
    record.length = ParseCount(*length);
    if (!record.length) return std::nullopt;
  }
  return record;
}

bool WriteRecord(const std::string& path, const std::string& url, const ResumeRecord& record) {
  KeyValueMap entries{{kUrlKey, url}, {record.isEtag ? kEtagKey : kLastModifiedKey, record.validator}};
  if (record.length) entries[kLengthKey] = std::to_string(*record.length);
  const std::string text = FormatRecords(entries);
  const int fd = OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the first byte and, when given, the total.
struct ContentRange {
  uint64_t first;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = ParseCount(Trim(value.substr(0, dash)));
  const auto last = ParseCount(Trim(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view total = Trim(value.substr(slash + 1));
  if (total == "*") return ContentRange{*first, std::nullopt};
  const auto whole = ParseCount(total);
  if (!whole || *whole <= *last) return std::nullopt;
  return ContentRange{*first, whole};
}

void Forget(const std::string& partialPath) {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(partialPath), ec);
  std::filesystem::remove(PathFromUtf8(ResumeRecordPath(partialPath)), ec);
}

bool IsInterruption(Stop stop) {
  return stop == Stop::kCancelled || stop == Stop::kTooSlow || stop == Stop::kDeadline || stop == Stop::kTransport;
}

}  // namespace

std::string ResumeRecordPath(const std::string& partialPath) { return partialPath + kRecordSuffix; }

Status DiscardPartial(const std::string& partialPath) {
  std::error_code partialError;
  std::error_code recordError;
  std::filesystem::remove(PathFromUtf8(partialPath), partialError);
  std::filesystem::remove(PathFromUtf8(ResumeRecordPath(partialPath)), recordError);
  if (partialError) return Status::Fail("cannot remove " + partialPath + ": " + partialError.message());
  if (recordError) return Status::Fail("cannot remove " + ResumeRecordPath(partialPath) + ": " + recordError.message());
  return Status::Ok();
}

Result<std::string> Downloader::FetchResumable(const std::string& url, const std::string& partialPath,
                                               const TransferLimits& limits, const TransferProgress& progress) {
  const std::string recordPath = ResumeRecordPath(partialPath);
  std::optional<ResumeRecord> record = ReadRecord(recordPath, url);
  uint64_t offset = 0;
  if (record) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(PathFromUtf8(partialPath), ec);
    if (!ec && size > 0 && (!record->length || size <= *record->length)) offset = size;
  }
  if (offset == 0) {
    record.reset();
    Forget(partialPath);  // what is there cannot be continued
  }

  for (bool retried = false;; retried = true) {
    Outcome outcome;
    std::string digest;
    {
      HashingFileSink file(partialPath, offset > 0 ? SinkStart::kContinue : SinkStart::kEmpty, Hasher());
      if (!file.IsOpen()) {
        outcome = {Status::Fail("cannot write " + partialPath), Stop::kSinkFailed};
      } else if (file.Size() != offset) {
        outcome = {Status::Fail(partialPath + " changed while it was read"), Stop::kHeadRefused};
      } else if (record && record->length && offset == *record->length) {
        // Every byte had arrived; only the record was left behind.
      } else {
        Request request;
        request.identity = true;
        if (offset > 0) {
          request.range = std::to_string(offset) + "-";
          request.ifRange = record->validator;
        }
        request.onHead = [&](const ResponseHead& head) -> Result<uint64_t> {
          if (offset > 0 && head.status == 206) {
            const std::optional<ContentRange> range = ParseContentRange(head.contentRange);
            if (!range || range->first != offset) {
              return Status::Fail("the server sent another range (" + head.contentRange + ") than the one asked for");
            }
            if (record->length && range->total && *range->total != *record->length) {
              return Status::Fail("the file's length changed on the server");
            }
            const std::string& validator = record->isEtag ? head.etag : head.lastModified;
            if (!validator.empty() && validator != record->validator) {
              return Status::Fail("the file changed on the server");
            }
            if (!head.contentEncoding.empty() && head.contentEncoding != "identity") {
              return Status::Fail("a range with a content coding (" + head.contentEncoding + ")");
            }
            return offset;
          }
          if (head.status < 200 || head.status > 299 || head.status == 206) {
            return Status::Fail("unexpected answer HTTP " + std::to_string(head.status));
          }
          // The whole body follows: a first request, or the server would not continue.
          if (file.Size() > 0 && !file.Restart()) return Status::Fail("cannot empty " + partialPath);
          const std::optional<ResumeRecord> fresh =
              RecordFromHead(head, head.contentLength >= 0 ? static_cast<uint64_t>(head.contentLength) : 0);
          std::error_code ec;
          std::filesystem::remove(PathFromUtf8(recordPath), ec);
          // Without a record the bytes are not kept past a failure; the transfer goes on all the same.
          if (fresh && !WriteRecord(recordPath, url, *fresh)) std::filesystem::remove(PathFromUtf8(recordPath), ec);
          return uint64_t{0};
        };
        outcome = Perform(url, file, limits, progress, request);
      }
      if (!file.Close() && outcome.status) outcome = {Status::Fail("cannot write " + partialPath), Stop::kSinkFailed};
      if (outcome.status) digest = file.Digest();
    }
    if (outcome.status) {
      std::error_code ec;
      std::filesystem::remove(PathFromUtf8(recordPath), ec);
      return digest;
    }
    const bool restart = offset > 0 && (outcome.httpStatus == 416 || outcome.stop == Stop::kHeadRefused);
    if (restart && !retried) {
      LogWarning("fetch " + url + " starts over from zero: " + outcome.status.cause());
      Forget(partialPath);
      offset = 0;
      record.reset();
      continue;
    }
    std::error_code ec;
    if (!IsInterruption(outcome.stop) || !std::filesystem::exists(PathFromUtf8(recordPath), ec)) {
      Forget(partialPath);
      LogError("fetch " + url + " failed: " + outcome.status.cause());
    } else {
      LogError("fetch " + url + " failed: " + outcome.status.cause() + "; the bytes that arrived are kept in " +
               partialPath + " for the next attempt");
    }
    return outcome.status;
  }
}

}  // namespace freshen
