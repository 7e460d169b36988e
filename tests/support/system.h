#pragma once
// What differs between the systems the tests run on (Linux, and Windows under
// Wine), so that one test reads the same on both.

#include <cstdlib>
#include <string>

namespace freshen::testing {

inline void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetVariable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

// The home folder's variable; an absolute path's start ("/" or a drive) and its
// file URL; whether
// a file's mode bits mean anything (Windows has no execute bit: a release's modes
// are kept in its index and ignored).
#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
constexpr const char* kRoot = "C:/";
constexpr const char* kRootUrl = "file:///C:/";
constexpr bool kModesApply = false;
// Wine makes no symbolic links (it reports success and makes none); Windows does
// with Developer Mode, which the tests cannot count on.
constexpr bool kLinksCanBeMade = false;
#else
constexpr const char* kHomeVariable = "HOME";
constexpr const char* kRoot = "/";
constexpr const char* kRootUrl = "file:///";
constexpr bool kModesApply = true;
constexpr bool kLinksCanBeMade = true;
#endif

}  // namespace freshen::testing
