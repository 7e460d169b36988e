#pragma once
// Windows only: paths are UTF-8 inside freshen and UTF-16 at the Windows API.
// Every path that reaches a file call goes through LongPath, so a name of any
// length the file system allows works without the system's long-path setting.

#include <cstdint>
#include <string>
#include <string_view>

namespace freshen {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

// `path` (UTF-8, "/" or "\" separated, absolute or relative to the current
// folder) as an absolute "\\?\" path with "\" separators: "\\?\C:\a\b",
// "\\?\UNC\server\share\a". Already prefixed paths are kept as they are.
std::wstring LongPath(const std::string& path);

// The system's text for a GetLastError() code, without the trailing line break.
std::string SystemErrorText(uint32_t code);

}  // namespace freshen
