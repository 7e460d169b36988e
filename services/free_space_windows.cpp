/*
 * Gets the space the calling user may still use on the volume that holds a path or an open
 * descriptor, through GetDiskFreeSpaceExW. That call is given a folder path ending in a backslash.
 * Failures carry the system's error text and name the path in UTF-8.
 */
#include <windows.h>

#include <io.h>

#include <vector>

#include "services/free_space.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

// GetDiskFreeSpaceExW's first count is what the calling user may still use (quotas included).
Result<uint64_t> FreeOnVolumeOf(const std::wstring& path, const std::string& shown) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return Status::Fail("cannot tell the free space of " + shown + ": " + SystemErrorText(::GetLastError()));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace

Result<uint64_t> FreeBytes(const std::string& path) {
  std::wstring wide = LongPath(path);
  // The function wants a folder: a file's own folder stands for it.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Only an existing file is cut back to its folder, at the last backslash; a folder, or a path
    // whose attributes cannot be read, is kept as it is.
    wide = wide.substr(0, wide.find_last_of(L'\\'));
  }
  // The volume call is given a path that ends in a backslash, so one is added when missing.
  if (wide.back() != L'\\') wide += L'\\';
  return FreeOnVolumeOf(wide, path);
}

Result<uint64_t> FreeBytesAt(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // 32768 wide characters hold the longest path the wide API handles; a returned length at or
  // above that means the buffer was too small, and the call fails.
  std::vector<wchar_t> path(32768);
  const DWORD length = handle == INVALID_HANDLE_VALUE
                           ? 0
                           : ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= path.size()) {
    return Status::Fail("cannot tell the free space: " + SystemErrorText(::GetLastError()));
  }
  std::wstring folder(path.data(), length);
  if (folder.back() != L'\\') folder += L'\\';
  // The descriptor's final path is converted back to UTF-8 only to name it in a failure message.
  return FreeOnVolumeOf(folder, ToUtf8(folder));
}

}  // namespace freshen
