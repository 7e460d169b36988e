/*
 * Formats byte counts for people and turns a comparison of needed and free bytes into a Status
 * whose message names both. CheckFreeSpace gets the free count from the platform's FreeBytes.
 */
#include "services/free_space.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace freshen {

std::string DescribeBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // The first division already gives KiB. For example, 1536 bytes gives 1.5, which is below 1024,
  // so the text is "1.5 KiB"; the loop stops at EiB however large the count.
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

Status CompareFreeSpace(uint64_t needed, uint64_t free, const std::string& where) {
  // Needing exactly what is free still passes.
  if (needed <= free) return Status::Ok();
  return Status::Fail("not enough space in " + where + ": needs " + DescribeBytes(needed) + ", " + DescribeBytes(free) +
                      " free");
}

Status CheckFreeSpace(const std::string& path, uint64_t needed) {
  const auto free = FreeBytes(path);
  if (!free) return free.status();
  return CompareFreeSpace(needed, *free, path);
}

}  // namespace freshen
