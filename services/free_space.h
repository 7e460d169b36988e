#pragma once
// Room on a file system, checked before anything is written, so a full disk
// stops a run early with a plain message instead of half-way through.

#include <cstdint>
#include <string>

#include "services/result.h"

namespace freshen {

// Bytes an unprivileged writer may still use on the file system of `path`
// (statvfs: f_bavail * f_frsize); FreeBytesAt for an open file or folder.
Result<uint64_t> FreeBytes(const std::string& path);
Result<uint64_t> FreeBytesAt(int fd);

// Fails with "not enough space in <where>: needs X, Y free" when `needed`
// exceeds `free`.
Status CompareFreeSpace(uint64_t needed, uint64_t free, const std::string& where);
// The same for the file system of `path`.
Status CheckFreeSpace(const std::string& path, uint64_t needed);

// "512 bytes", "1.5 KiB", "3.2 MiB", "1.0 GiB".
std::string DescribeBytes(uint64_t bytes);

}  // namespace freshen
