#include "services/file_sink.h"

namespace freshen {
namespace {

// The body arrives in pieces of at most the receive buffer; through stdio's
// default 4 KiB buffer each piece took several write calls.
constexpr size_t kWriteBufferBytes = 256 * 1024;

}  // namespace

HashingFileSink::HashingFileSink(const std::string& path)
    : buffer_(std::make_unique_for_overwrite<char[]>(kWriteBufferBytes)),
      file_(std::fopen(path.c_str(), "wbe")) {
  if (file_) std::setvbuf(file_, buffer_.get(), _IOFBF, kWriteBufferBytes);
}

bool HashingFileSink::Write(const char* data, size_t size) {
  hasher_.Update(data, size);
  return std::fwrite(data, 1, size, file_) == size;
}

bool HashingFileSink::Close() {
  if (!file_) return true;
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

}  // namespace freshen
