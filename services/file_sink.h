#pragma once
// A download's destination: a file written through a large buffer, hashed as it
// is written, so a download is verified without reading it a second time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "services/downloader.h"
#include "services/sha256.h"

namespace freshen {

enum class SinkStart {
  kEmpty,     // create or truncate the file
  kContinue,  // keep what the file holds, hash it, and write after it
};

class HashingFileSink : public ByteSink {
 public:
  // Opens `path` (close-on-exec) as `start` says; check IsOpen(), which is also
  // false when the bytes already there could not be read.
  explicit HashingFileSink(const std::string& path, SinkStart start = SinkStart::kEmpty);
  ~HashingFileSink() override { Close(); }
  HashingFileSink(const HashingFileSink&) = delete;
  HashingFileSink& operator=(const HashingFileSink&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Write(const char* data, size_t size) override;
  // Empties the file and the hash, so that the body starts over; false when the
  // file could not be emptied.
  bool Restart();
  // False when the buffered rest could not be written.
  bool Close();
  // Bytes in the file: those kept when opened, and those written since.
  uint64_t Size() const { return size_; }
  // SHA-256 of the whole file's content, as lowercase hex; once.
  std::string Digest() { return hasher_.FinishHex(); }

 private:
  bool HashExisting();

  std::unique_ptr<char[]> buffer_;  // outlives file_: Close() runs in the destructor's body
  std::FILE* file_;
  Sha256 hasher_;
  uint64_t size_ = 0;
};

}  // namespace freshen
