#pragma once
// Command lines as the page writes them, taken apart without any shell.

#include <string>
#include <vector>

namespace freshen {

// Words separated by blanks (space, tab, newline); double quotes group words
// and are removed ("" is an empty word). Nothing else is special.
std::vector<std::string> SplitCommandLine(const std::string& line);

// %XX sequences decoded; anything else kept as it stands.
std::string PercentDecode(const std::string& text);

}  // namespace freshen
