#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "services/file_io.h"
#include "services/wide_path.h"

namespace freshen {

int OpenPath(const std::string& path, int flags, unsigned mode) {
  // The CRT knows only the owner's read and write bits.
  const int permission = (mode & 0400 ? _S_IREAD : 0) | (mode & 0200 ? _S_IWRITE : 0);
  return ::_wopen(LongPath(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, permission ? permission : _S_IREAD | _S_IWRITE);
}

long long ReadAt(int fd, void* buffer, size_t size, long long offset) {
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return -1;
  // ReadFile at an offset moves a synchronous handle's position: it is put back.
  const long long position = ::_lseeki64(fd, 0, SEEK_CUR);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const bool read = ::ReadFile(file, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, &at);
  if (position >= 0) ::_lseeki64(fd, position, SEEK_SET);
  if (!read) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) {
      unsigned int value = 0;
      ::rand_s(&value);
      name += kLetters[value % (sizeof kLetters - 1)];
    }
    // Made by the user in a folder of the user's: it takes that folder's permissions.
    if (::CreateDirectoryW(LongPath(name).c_str(), nullptr)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(LongPath(path).c_str()) != 0; }

bool IsMissing(const std::string& path) {
  // The C runtime's stat fails on a folder written with a trailing separator; the wide API does not.
  std::wstring wide = LongPath(path);
  while (wide.size() > 7 && wide.back() == L'\\') wide.pop_back();
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void KillNow() {
  // 137 is what a shell shows for a SIGKILL; the test harness reads either.
  ::TerminateProcess(::GetCurrentProcess(), 137);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace freshen
