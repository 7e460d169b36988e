#pragma once
// SHA-256 over OpenSSL, incremental so that a download is hashed while it is written.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace freshen {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  // Lowercase hex of the digest; the hasher is finished afterwards.
  std::string FinishHex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string Sha256Hex(std::string_view data);

// Hex digest of the file's content; nullopt when it cannot be read.
std::optional<std::string> HashFile(const std::string& path);
// The same for a file already open, from its first byte (the offset is not moved).
std::optional<std::string> HashDescriptor(int fd);

// 64 lowercase hex digits: a value that a download can be checked against.
bool IsSha256Hex(std::string_view value);

}  // namespace freshen
