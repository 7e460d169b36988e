#pragma once
// The first check of a run: entries of the installed file list whose files are
// gone. Makes no transfer and writes nothing.

#include <string>

#include "services/key_value_file.h"

namespace freshen {

// Listed names that cannot be opened for reading below `baseDir`; names that
// would lie outside the installation are ignored with a warning.
KeyValueMap FindMissingFiles(const std::string& baseDir);

}  // namespace freshen
