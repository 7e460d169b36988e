// The first check of a run: entries of the installed file list whose files are
// gone. Makes no transfer and writes nothing.

#include "engine/update_context.h"
#include "services/install.h"
#include "services/log_line.h"
#include "services/paths.h"

namespace freshen {

KeyValueMap UpdateContext::FindMissingFiles() const {
  KeyValueMap listed;
  ReadListFile(baseDir_ + kListFileName, listed);
  KeyValueMap missing;
  for (const auto& [name, value] : listed) {
    const auto safe = SafeRelativePath(name);
    if (!safe) {
      LogWarning("installed list names \"" + name + "\", which lies outside the installation; ignored");
      continue;
    }
    if (!CanOpenForReading(baseDir_ + *safe)) missing.emplace(name, value);
  }
  return missing;
}

}  // namespace freshen
