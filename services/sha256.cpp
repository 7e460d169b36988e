/*
 * Computes SHA-256 through an OpenSSL digest context owned by Sha256, which callers feed with
 * Update and end with one FinishHex. Sha256Hex, HashFile and HashDescriptor are one-shot wrappers
 * over that sequence for memory, a path and an open descriptor.
 */
#include "services/sha256.h"

#include "services/file_io.h"


#include <stdexcept>

namespace freshen {

// Throws rather than leave a hasher that cannot hash.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  // Each byte gives its high nibble, then its low one: 0x3f becomes "3f", so a 32-byte digest
  // becomes 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hasher;
  hasher.Update(data.data(), data.size());
  return hasher.FinishHex();
}

std::optional<std::string> HashFile(const std::string& path) {
  const int fd = OpenPath(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  Sha256 hasher;
  // A 64 KiB buffer per thread, kept off the stack and reused by later calls on the same thread.
  static thread_local char buffer[1 << 16];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) hasher.Update(buffer, static_cast<size_t>(got));
  ::close(fd);
  // A read error after some data still gives nothing, never a digest of part of the file.
  if (got < 0) return std::nullopt;
  return hasher.FinishHex();
}

std::optional<std::string> HashDescriptor(int fd) {
  Sha256 hasher;
  static thread_local char buffer[1 << 16];
  long long offset = 0;
  long long got;
  // Reads from explicit offsets starting at 0, so the hash covers the file from its first byte.
  while ((got = ReadAt(fd, buffer, sizeof buffer, offset)) > 0) {
    hasher.Update(buffer, static_cast<size_t>(got));
    offset += got;
  }
  if (got < 0) return std::nullopt;
  return hasher.FinishHex();
}

// Accepts only lowercase, the form that FinishHex produces.
bool IsSha256Hex(std::string_view value) {
  if (value.size() != 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace freshen
