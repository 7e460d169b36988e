// A program for the tests: writes its working folder ("cwd=", "/"-separated,
// ending with "/") and then its arguments, one a line, as UTF-8 to the file that
// FRESHEN_ARGS_OUT names; exits with FRESHEN_ARGS_EXIT (default 0). With
// FRESHEN_ARGS_HOLD set it first holds its own .exe open for that many
// milliseconds, without delete sharing, as Windows holds a running program's
// image (Wine does not).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "services/wide_path.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t out[32768];
  if (!::GetEnvironmentVariableW(L"FRESHEN_ARGS_OUT", out, 32768)) return 90;
  wchar_t current[32768];
  const DWORD length = ::GetCurrentDirectoryW(32768, current);
  std::string text = "cwd=" + freshen::ToUtf8(std::wstring_view(current, length));
  for (char& c : text) c = c == '\\' ? '/' : c;
  if (text.back() != '/') text += '/';
  text += "\n";
  for (int i = 1; i < argc; ++i) text += freshen::ToUtf8(argv[i]) + "\n";
  HANDLE file = ::CreateFileW(freshen::LongPath(freshen::ToUtf8(out)).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 91;
  DWORD put = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  ::CloseHandle(file);
  wchar_t value[32];
  if (::GetEnvironmentVariableW(L"FRESHEN_ARGS_HOLD", value, 32)) {
    wchar_t self[32768];
    const DWORD selfLength = ::GetModuleFileNameW(nullptr, self, 32768);
    HANDLE image = ::CreateFileW(std::wstring(self, selfLength).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ::Sleep(static_cast<DWORD>(_wtoi(value)));
    if (image != INVALID_HANDLE_VALUE) ::CloseHandle(image);
  }
  if (::GetEnvironmentVariableW(L"FRESHEN_ARGS_EXIT", value, 32)) return _wtoi(value);
  return 0;
}
