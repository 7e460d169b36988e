/*
 * Reads the free space of a file system with statvfs or fstatvfs, and turns a failure into a
 * Status carrying errno's text.
 */
#include "services/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace freshen {
namespace {

uint64_t Available(const struct statvfs& info) {
  // Both counts are widened before they are multiplied, so the product is computed in 64 bits.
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

}  // namespace freshen
