/*
 * Converts paths between UTF-8 and UTF-16, makes them absolute "\\?\" paths for the Windows file
 * calls, and turns system error codes into text. LongPath is built on ToWide, and SystemErrorText
 * on ToUtf8.
 */
#include "services/wide_path.h"

#include <windows.h>

#include <vector>

namespace freshen {

std::wstring ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, given no buffer, returns the length needed and the second call fills the
  // buffer; a length of 0 leaves the string empty.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string ToUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::wstring LongPath(const std::string& path) {
  std::wstring wide = ToWide(path);
  // A path that already has the prefix is returned as it is, with no change to its slashes.
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // GetFullPathNameW makes it absolute and folds "." and ".."; with a "\\?\" path
  // the system would take those parts literally.
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  // If GetFullPathNameW fails, the path comes back with backslashes but no prefix.
  if (size == 0) return wide;
  std::vector<wchar_t> full(size);
  const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  // A length at or above size means the buffer was too small for the second call, so the
  // unprefixed path is returned.
  if (length == 0 || length >= size) return wide;
  std::wstring absolute(full.data(), length);
  // "\\server\share\a" becomes "\\?\UNC\server\share\a".
  if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

std::string SystemErrorText(uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // FormatMessageW allocates the text itself; if it finds none, the message is "error " and the
  // code.
  std::string message = length ? ToUtf8(std::wstring_view(text, length)) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  // Trailing line breaks, spaces and dots are removed, so a text ending in ".\r\n" ends with its
  // last word before the code is added.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message + " (" + std::to_string(code) + ")";
}

}  // namespace freshen
