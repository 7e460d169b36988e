/*
 * Reads the installed list, drops names that SafeRelativePath rejects, asks ReadableFiles about
 * the rest in one batch and returns the entries that are not readable.
 */
#include "engine/local_file_check.h"

#include <utility>
#include <vector>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/readable_files.h"
#include "services/release_format.h"

namespace freshen {

KeyValueMap FindMissingFiles(const std::string& baseDir) {
  // A missing or unreadable list counts as empty, so nothing is reported missing.
  const KeyValueMap listed = ReadListFile(baseDir + kListFileName).value_or(KeyValueMap{});
  // Pointers into `listed` keep checked[i] paired with safeNames[i] and readable[i].
  std::vector<const std::pair<const std::string, std::string>*> checked;
  std::vector<std::string> safeNames;
  for (const auto& entry : listed) {
    auto safe = SafeRelativePath(entry.first);
    if (!safe) {
      LogWarning("installed list names \"" + entry.first + "\", which lies outside the installation; ignored");
      continue;
    }
    checked.push_back(&entry);
    safeNames.push_back(std::move(*safe));
  }
  const std::vector<bool> readable = ReadableFiles(baseDir, safeNames);
  KeyValueMap missing;
  for (size_t i = 0; i < checked.size(); ++i) {
    if (!readable[i]) missing.insert(*checked[i]);
  }
  return missing;
}

}  // namespace freshen
