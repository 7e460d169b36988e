#include "engine/local_file_check.h"

#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"
#include "services/release_format.h"

namespace freshen {

KeyValueMap FindMissingFiles(const std::string& baseDir) {
  const KeyValueMap listed = ReadListFile(baseDir + kListFileName).value_or(KeyValueMap{});
  KeyValueMap missing;
  for (const auto& [name, value] : listed) {
    const auto safe = SafeRelativePath(name);
    if (!safe) {
      LogWarning("installed list names \"" + name + "\", which lies outside the installation; ignored");
      continue;
    }
    if (!CanOpenForReading(baseDir + *safe)) missing.emplace(name, value);
  }
  return missing;
}

}  // namespace freshen
