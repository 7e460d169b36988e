/*
 * Builds an Installation from a base folder and derives its staging folder, and settles which base
 * folder the settings pick.
 */
#include "engine/installation.h"

#include "services/paths.h"

namespace freshen {

Installation Installation::At(std::string baseDir, std::string manifestName) {
  Installation installation;
  // Read before baseDir is moved from below.
  installation.stagingDir = GetStagingDirectory(baseDir);
  installation.baseDir = std::move(baseDir);
  installation.manifestName = std::move(manifestName);
  return installation;
}

std::string SettleBaseDirectory(const UpdaterSettings& settings, const std::string& moduleDirectory) {
  if (settings.useModuleDirectory) return moduleDirectory;
  const std::string resolved = ResolveBaseDirectory(settings.baseDirectorySetting, settings.settingsDirectory);
  // An empty resolution, for example no folder set, falls back to the program's folder.
  return resolved.empty() ? moduleDirectory : resolved;
}

}  // namespace freshen
