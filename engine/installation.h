#pragma once
// Where one installation keeps what: its folder, the client's bookkeeping in it,
// the holding area and the staging folder outside it.

#include <string>

#include "services/release_format.h"
#include "services/settings.h"

namespace freshen {

struct Installation {
  std::string baseDir;     // ends with "/"; empty when none could be settled
  std::string stagingDir;  // ends with "/"; outside the installation
  std::string manifestName;

  // The staging folder is made when missing.
  static Installation At(std::string baseDir, std::string manifestName);

  std::string ListPath() const { return baseDir + kListFileName; }
  std::string InstalledManifestPath() const { return baseDir + LocalManifestName(); }
  std::string StagedManifestPath() const { return stagingDir + LocalManifestName(); }
  std::string StagedListPath() const { return stagingDir + kListFileName; }
  std::string InstalledIndexPath() const { return baseDir + kIndexFileName; }
  std::string StagedIndexPath() const { return stagingDir + kIndexFileName; }
  // Inside the installation, so that what it holds moves into place by renames.
  std::string HoldDir() const { return baseDir + kHoldDirectoryName; }
  std::string LocalManifestName() const { return kLocalManifestPrefix + manifestName; }
};

// The installation folder the settings name: the program's own folder
// (`moduleDirectory`, ending with "/") when asked for or when no other is set.
std::string SettleBaseDirectory(const UpdaterSettings& settings, const std::string& moduleDirectory);

}  // namespace freshen
