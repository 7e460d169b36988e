#include "services/directory_task.h"

#include <filesystem>

#include "services/log_line.h"

namespace fs = std::filesystem;

namespace freshen {

void DirectoryTask(const std::string& directory, const std::string& keepPath, const std::string& keepName) {
  std::error_code ec;
  std::string folder = directory;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return;
  std::string keep = keepPath;
  while (keep.size() > 1 && keep.back() == '/') keep.pop_back();

  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& path = entry.path();
    if (path.string() == keep || (!keepName.empty() && path.filename() == keepName)) continue;
    std::error_code removeError;
    removed += fs::remove_all(path, removeError);
    if (removeError) LogWarning("cannot remove " + path.string() + ": " + removeError.message());
  }
  LogInfo("emptied " + folder + " (" + std::to_string(removed) + " entries removed)");
}

}  // namespace freshen
