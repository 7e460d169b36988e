#pragma once
// A download's destination: a file written through a large buffer, hashed as it
// is written, so a download is verified without reading it a second time.

#include <cstdio>
#include <memory>
#include <string>

#include "services/downloader.h"
#include "services/sha256.h"

namespace freshen {

class HashingFileSink : public ByteSink {
 public:
  // Creates or truncates `path`; check IsOpen().
  explicit HashingFileSink(const std::string& path);
  ~HashingFileSink() override { Close(); }
  HashingFileSink(const HashingFileSink&) = delete;
  HashingFileSink& operator=(const HashingFileSink&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Write(const char* data, size_t size) override;
  // False when the buffered rest could not be written.
  bool Close();
  // SHA-256 of everything written, as lowercase hex; once.
  std::string Digest() { return hasher_.FinishHex(); }

 private:
  std::unique_ptr<char[]> buffer_;  // outlives file_: Close() runs in the destructor's body
  std::FILE* file_;
  Sha256 hasher_;
};

}  // namespace freshen
