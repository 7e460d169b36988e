#pragma once
// Names Windows cannot hold, checked on any system (the client on Windows
// refuses them; the tests run the table on Linux too). A name is a plain
// "/"-separated relative name as SafeRelativePath gives it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace freshen {

// Whether this build installs onto Windows, where these names are refused.
#ifdef _WIN32
inline constexpr bool kWindowsNames = true;
#else
inline constexpr bool kWindowsNames = false;
#endif

// Why Windows refuses `name`, or nullopt when every part of it is a name Windows
// can create: no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also
// with an extension: "nul.txt"), no part ending in a dot or a space, none of
// < > : " | ? * or a control character.
std::optional<std::string> WhyWindowsRefuses(std::string_view name);

// The first pair of names that differ only in case ("Readme.txt" and
// "README.txt", or a folder part "Bin/a" against "bin/b"): one file on Windows.
// ASCII letters are folded; other letters are compared as they stand.
std::optional<std::pair<std::string, std::string>> FindCaseCollision(const std::set<std::string>& names);

// Every such pair, each once, the first as FindCaseCollision gives it.
std::vector<std::pair<std::string, std::string>> FindCaseCollisions(const std::set<std::string>& names);

}  // namespace freshen
