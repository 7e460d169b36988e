/*
 * Windows versions of the home, cache and program folders, read with the wide-character API and
 * converted to UTF-8; the folders end with a separator.
 */
#include <windows.h>

#include <vector>

#include "services/paths.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

// The first call returns the size needed, including the terminator; the second returns the length
// without it. A length that is not below that size means the value grew between the two calls, and
// it is dropped. An unset or empty variable gives "".
std::string Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::vector<wchar_t> value(size);
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  return length && length < size ? ToUtf8(std::wstring_view(value.data(), length)) : std::string();
}

std::string WithSlash(std::string dir) {
  // Either separator counts as a trailing slash here.
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

}  // namespace

std::string HomeDirectory() {
  const std::string home = Variable(L"USERPROFILE");
  // Falls back to TEMP, and to "" when both variables are missing.
  return home.empty() ? Variable(L"TEMP") : home;
}

std::string CacheRoot() {
  std::string base = Variable(L"LOCALAPPDATA");
  if (base.empty()) base = HomeDirectory();
  return WithSlash(base) + "freshen/";
}

std::string ModuleDirectory() {
  // A path longer than MAX_PATH is cut and reported as ERROR_INSUFFICIENT_BUFFER: grow until it fits.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A length below the buffer size means the path was not cut. The file name after the last "\"
    // or "/" is then removed.
    if (length < path.size()) {
      std::wstring module(path.data(), length);
      return WithSlash(ToUtf8(module.substr(0, module.find_last_of(L"\\/"))));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace freshen
