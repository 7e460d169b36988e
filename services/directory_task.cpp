/*
 * Empties one folder of an installation, sparing the listed names. Failures are only logged, never
 * returned.
 */
#include "services/directory_task.h"

#include "services/install_root.h"
#include "services/log_line.h"

namespace freshen {

void DirectoryTask(const std::string& baseDir, const std::string& folder, const std::set<std::string>& keepNames) {
  auto root = InstallRoot::Open(baseDir);
  if (!root) return;
  const auto node = root->Stat(folder);
  if (!node || node->type != NodeType::kFolder) return;  // missing, or a link left alone
  const auto names = root->List(folder);
  if (!names) {
    LogWarning("cannot empty " + root->path() + folder + ": " + names.cause());
    return;
  }
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (keepNames.contains(name)) continue;
    // Each entry is removed on its own: a failure is logged and the other entries still go, and
    // only successful removals are counted.
    if (const Status gone = root->RemoveTree(folder + "/" + name); !gone) {
      LogWarning("cannot remove " + root->path() + folder + "/" + name + ": " + gone.cause());
    } else {
      ++removed;
    }
  }
  LogInfo("emptied " + root->path() + folder + " (" + std::to_string(removed) + " entries removed)");
}

}  // namespace freshen
