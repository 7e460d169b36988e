/*
 * Writes a download body to a file through a ring of kPieces buffers. Each buffer is hashed,
 * either on a HashWorker or on this thread, and written in one piece. Write fills the current
 * piece and calls Flush when it is full. Flush queues or hashes the piece, writes it, then waits
 * until no more than kPieces-1 pieces are still queued, so the slot Piece() returns next is no
 * longer read by the worker. Close flushes the tail and waits for all hashing before Digest may be
 * read; Restart also waits before it resets the hasher and counters.
 */
#include "services/file_sink.h"

#include "services/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace freshen {
namespace {

// Close-on-exec, and never through a link planted at the download's place.
// Continuing appends, so writes always go to the end, also after Restart().
int Open(const std::string& path, SinkStart start) {
  // Continuing opens for reading as well as appending, since the constructor first hashes the
  // bytes already in the file.
  const bool keep = start == SinkStart::kContinue;
  return OpenPath(path, O_CREAT | O_NOFOLLOW | (keep ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC), 0666);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    // A write interrupted before it moved any byte is retried; a write of zero bytes counts as a
    // failure, so the loop cannot spin forever.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

HashingFileSink::HashingFileSink(const std::string& path, SinkStart start, HashWorker* worker)
    : pieces_(std::make_unique_for_overwrite<char[]>(kPieces * kPieceBytes)),
      worker_(worker),
      fd_(Open(path, start)) {
  if (fd_ < 0) return;
  // When the kept bytes cannot be read, the descriptor is closed, so IsOpen() reports the whole
  // sink as unusable.
  if (start == SinkStart::kContinue && !HashExisting()) {
    ::close(fd_);
    fd_ = -1;
  }
}

HashingFileSink::HashingFileSink(int fd, HashWorker* worker)
    : pieces_(std::make_unique_for_overwrite<char[]>(kPieces * kPieceBytes)),
      worker_(worker),
      fd_(fd) {}

bool HashingFileSink::HashExisting() {
  ssize_t got;
  // Reads into the first piece's space, which no Write has used yet; every byte read is counted in
  // size_, so Size() includes the part kept from before.
  while ((got = ::read(fd_, pieces_.get(), kPieceBytes)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    job_.hasher.Update(pieces_.get(), static_cast<size_t>(got));
    size_ += static_cast<uint64_t>(got);
  }
  return true;
}

bool HashingFileSink::Write(const char* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  while (size > 0) {
    const size_t taken = std::min(size, kPieceBytes - fill_);
    std::memcpy(Piece() + fill_, data, taken);
    fill_ += taken;
    data += taken;
    size -= taken;
    size_ += taken;
    if (fill_ == kPieceBytes && !Flush(false)) return false;
  }
  return true;
}

bool HashingFileSink::Flush(bool last) {
  // With nothing buffered there is nothing to hand over, and only an earlier failure is reported.
  if (fill_ == 0) return !failed_;
  const char* piece = Piece();
  // A small body, or the tail of one whose pieces are all hashed: a hand-over
  // would cost more than the hash.
  if (worker_ && !(last && job_.queued == 0)) {
    worker_->Queue(job_, piece, fill_);
  } else {
    job_.hasher.Update(piece, fill_);
  }
  // The piece is written while the worker may still be hashing it; both only read it, and its slot
  // is not filled again until the wait below allows it.
  if (!WriteAll(fd_, piece, fill_)) failed_ = true;
  // In mid-body, waiting until kPieces-1 pieces are pending frees exactly the slot the next piece
  // uses. For example, after the tenth piece, queued is 10 and slot 10 % 8 = 2 held the third
  // piece, which must be done first. At the end, the wait is for every piece.
  if (worker_ && job_.queued > 0) worker_->WaitFor(job_, last ? 0 : kPieces - 1);
  fill_ = 0;
  return !failed_;
}

bool HashingFileSink::Restart() {
  if (fd_ < 0) return false;
  // The worker must be done with the old pieces and the hasher before they are reset, so the wait
  // comes first.
  if (worker_) worker_->WaitFor(job_, 0);
  fill_ = 0;
  // The file is emptied and the position is set back to its start, so the next piece lands at
  // offset 0.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  job_.hasher = Sha256();
  job_.queued = job_.hashed = 0;
  size_ = 0;
  failed_ = false;
  return true;
}

bool HashingFileSink::Close() {
  if (fd_ < 0) return true;
  bool ok = Flush(true);
  if (worker_) worker_->WaitFor(job_, 0);
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  return ok;
}

}  // namespace freshen
