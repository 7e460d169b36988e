#pragma once
// Which installed files this process could open for reading, found with one
// read of each folder instead of an open per file.

#include <string>
#include <vector>

namespace freshen {

// For each of `safeNames` (relative to `baseDir`, "/"-separated and plain, as
// SafeRelativePath gives them), whether it is a regular file this process can
// open for reading, as CanOpenForReading says. A name its folder does not hold
// is missing without a further call; one the folder shows as a regular file
// counts as readable where its mode and owner say this process may read it.
// Anything else (a link, a mode or owner that does not allow reading, a type
// the folder does not tell, a folder that cannot be read) is opened to find out.
// On Windows, which has no owner and mode bits and matches names without regard
// to case, a listed plain file is readable and every other name is opened.
std::vector<bool> ReadableFiles(const std::string& baseDir, const std::vector<std::string>& safeNames);

}  // namespace freshen
