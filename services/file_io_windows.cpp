#include <windows.h>

#include "services/file_io.h"
#include "services/wide_path.h"

namespace freshen {

int OpenPath(const std::string& path, int flags, unsigned mode) {
  // The CRT knows only the owner's read and write bits.
  const int permission = (mode & 0400 ? _S_IREAD : 0) | (mode & 0200 ? _S_IWRITE : 0);
  return ::_wopen(LongPath(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, permission ? permission : _S_IREAD | _S_IWRITE);
}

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
