#include "services/file_sink.h"

#include "services/file_io.h"

namespace freshen {
namespace {

// The body arrives in pieces of at most the receive buffer; through stdio's
// default 4 KiB buffer each piece took several write calls.
constexpr size_t kWriteBufferBytes = 256 * 1024;

// Close-on-exec, and never through a link planted at the download's place.
std::FILE* Open(const std::string& path, SinkStart start) {
  const bool keep = start == SinkStart::kContinue;
  const int fd =
      OpenPath(path, O_CREAT | O_NOFOLLOW | (keep ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC), 0666);
  if (fd < 0) return nullptr;
  // "a+": reads start at the beginning, writes always go to the end, also after Restart().
  std::FILE* file = ::fdopen(fd, keep ? "a+b" : "wb");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

HashingFileSink::HashingFileSink(const std::string& path, SinkStart start)
    : buffer_(std::make_unique_for_overwrite<char[]>(kWriteBufferBytes)),
      file_(Open(path, start)) {
  if (!file_) return;
  std::setvbuf(file_, buffer_.get(), _IOFBF, kWriteBufferBytes);
  if (start == SinkStart::kContinue && !HashExisting()) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool HashingFileSink::HashExisting() {
  size_t got;
  while ((got = std::fread(buffer_.get(), 1, kWriteBufferBytes, file_)) > 0) {
    hasher_.Update(buffer_.get(), got);
    size_ += got;
  }
  // Switching from reading to writing needs a positioning call in between.
  return !std::ferror(file_) && std::fseek(file_, 0, SEEK_END) == 0;
}

bool HashingFileSink::Write(const char* data, size_t size) {
  hasher_.Update(data, size);
  if (std::fwrite(data, 1, size, file_) != size) return false;
  size_ += size;
  return true;
}

bool HashingFileSink::Restart() {
  if (!file_ || std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), 0) != 0) return false;
  hasher_ = Sha256();
  size_ = 0;
  return std::fseek(file_, 0, SEEK_END) == 0;
}

bool HashingFileSink::Close() {
  if (!file_) return true;
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

}  // namespace freshen
