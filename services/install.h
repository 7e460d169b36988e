#pragma once
// What the engine asks of installed files before it plans an update.

#include <string>

namespace freshen {

// Whether `path` names a regular file this process can open for reading.
bool CanOpenForReading(const std::string& path);

}  // namespace freshen
