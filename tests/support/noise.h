#pragma once
// Bytes that do not compress, so a package made of them keeps its size and a
// transfer of it reports progress.

#include <cstdint>
#include <string>

namespace freshen::testing {

inline std::string Noise(size_t size, uint32_t seed = 12345) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

}  // namespace freshen::testing
