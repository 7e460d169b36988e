#include "services/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace freshen {
namespace {

uint64_t Available(const struct statvfs& info) {
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return Status::Fail("cannot tell the free space of " + path + ": " + std::strerror(errno));
  }
  return Available(info);
}

Result<uint64_t> FreeBytesAt(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0)
    return Status::Fail(std::string("cannot tell the free space: ") + std::strerror(errno));
  return Available(info);
}

std::string DescribeBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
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
