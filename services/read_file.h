#pragma once

#include <optional>
#include <string>

namespace freshen {

// The whole content of the file at `path`; nullopt when it cannot be read
// (missing, a folder, no permission, a read error).
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace freshen
