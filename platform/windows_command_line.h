#pragma once
// The Windows command line that a program's C runtime splits back into `argv`
// word for word (the rules of CommandLineToArgvW): a word is quoted when it is
// empty or holds a space, a tab or a quote; quotes are escaped with a
// backslash, and backslashes are doubled only where they stand before a quote.
// Portable text handling, so its table runs on Linux too.

#include <string>
#include <vector>

namespace freshen::platform {

std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace freshen::platform
