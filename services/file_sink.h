#pragma once
// A download's destination: a file written in large pieces and hashed as it is
// written, so a download is verified without reading it a second time. Given a
// HashWorker, the hashing runs there while this thread receives and writes.

#include <cstdint>
#include <memory>
#include <string>

#include "services/downloader.h"
#include "services/hash_worker.h"

namespace freshen {

enum class SinkStart {
  kEmpty,     // create or truncate the file
  kContinue,  // keep what the file holds, hash it, and write after it
};

class HashingFileSink : public ByteSink {
 public:
  // Opens `path` (close-on-exec) as `start` says; check IsOpen(), which is also
  // false when the bytes already there could not be read. `worker`, when given,
  // must outlive the sink; without one the sink hashes on the writing thread.
  explicit HashingFileSink(const std::string& path, SinkStart start = SinkStart::kEmpty, HashWorker* worker = nullptr);
  // Writes to `fd`, an empty file opened for writing, which the sink closes.
  HashingFileSink(int fd, HashWorker* worker);
  ~HashingFileSink() override { Close(); }
  HashingFileSink(const HashingFileSink&) = delete;
  HashingFileSink& operator=(const HashingFileSink&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  bool Write(const char* data, size_t size) override;
  // Empties the file and the hash, so that the body starts over; false when the
  // file could not be emptied.
  bool Restart();
  // Writes what is buffered and waits for its hash; false when it could not be
  // written (or an earlier write had failed).
  bool Close();
  // Bytes in the file: those kept when opened, and those written since.
  uint64_t Size() const { return size_; }
  // SHA-256 of the whole file's content, as lowercase hex; once, after Close().
  std::string Digest() { return job_.hasher.FinishHex(); }

 private:
  bool HashExisting();
  char* Piece() { return pieces_.get() + (job_.queued % kPieces) * kPieceBytes; }
  // Hands the filled piece to the hash and the file, and makes the next one free.
  bool Flush(bool last);

  // Up to kPieces pieces wait for the hash at once: memory stays flat however
  // far the hash falls behind the network. A piece is one write: writes larger
  // than 64 KiB made the kernel's copy into the page cache several times dearer
  // per byte (ext4, Linux 6.18; docs/benchmarks.md).
  static constexpr size_t kPieces = 8;
  static constexpr size_t kPieceBytes = 64 * 1024;

  std::unique_ptr<char[]> pieces_;
  HashWorker* worker_;
  HashWorker::Job job_;
  int fd_;
  size_t fill_ = 0;  // bytes in the current piece
  bool failed_ = false;
  uint64_t size_ = 0;
};

}  // namespace freshen
