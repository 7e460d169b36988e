#pragma once
// Windows only: the part of mmap(2) that zstd_delta.cpp uses, over file mapping
// objects, so that it maps its files the same way on both systems.

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstddef>

namespace freshen {

// errno for the last failed call, so that callers word the cause as on Linux.
inline void SetErrnoFromLastError() {
  switch (::GetLastError()) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_COMMITMENT_LIMIT: errno = ENOMEM; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO;
  }
}

inline constexpr int PROT_READ = 1;
inline constexpr int PROT_WRITE = 2;
inline constexpr int MAP_PRIVATE = 0;
inline constexpr int MAP_SHARED = 1;
inline constexpr int MADV_SEQUENTIAL = 0;
inline constexpr int MS_ASYNC = 0;
inline void* const MAP_FAILED = reinterpret_cast<void*>(-1);

inline void* mmap(void*, size_t size, int protection, int, int fd, long long) {
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const bool write = protection & PROT_WRITE;
  const unsigned long long end = size;
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
                                        static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
  if (!mapping) {
    SetErrnoFromLastError();
    return MAP_FAILED;
  }
  void* view = ::MapViewOfFile(mapping, write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
  if (!view) SetErrnoFromLastError();
  ::CloseHandle(mapping);  // the view keeps the mapping alive
  return view ? view : MAP_FAILED;
}

inline int munmap(void* data, size_t) { return ::UnmapViewOfFile(data) ? 0 : -1; }
inline int msync(void* data, size_t size, int) { return ::FlushViewOfFile(data, size) ? 0 : -1; }
inline int madvise(void*, size_t, int) { return 0; }

}  // namespace freshen
