#include "services/readable_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "services/install.h"

namespace freshen {
namespace {

// The permission class the kernel applies: the owner's bits for the owner, the
// group's for a member, the others' for the rest. Root reads whatever the bits
// say, but is left to the open, which knows.
class ReadPermission {
 public:
  ReadPermission() : user_(::geteuid()), group_(::getegid()) {
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
      groups_.resize(static_cast<size_t>(count));
      groups_.resize(static_cast<size_t>(std::max(::getgroups(count, groups_.data()), 0)));
    }
  }

  bool Allows(const struct stat& info) const {
    if (info.st_uid == user_) return info.st_mode & S_IRUSR;
    if (info.st_gid == group_ || std::find(groups_.begin(), groups_.end(), info.st_gid) != groups_.end()) {
      return info.st_mode & S_IRGRP;
    }
    return info.st_mode & S_IROTH;
  }

 private:
  uid_t user_;
  gid_t group_;
  std::vector<gid_t> groups_;
};

struct Folder {
  std::unordered_map<std::string_view, size_t> wanted;  // last part of the name -> its index
};

}  // namespace

std::vector<bool> ReadableFiles(const std::string& baseDir, const std::vector<std::string>& safeNames) {
  std::vector<bool> readable(safeNames.size(), false);
  std::unordered_map<std::string_view, Folder> folders;
  for (size_t i = 0; i < safeNames.size(); ++i) {
    const std::string_view name = safeNames[i];
    const size_t slash = name.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    folders[folder].wanted.emplace(slash == std::string_view::npos ? name : name.substr(slash + 1), i);
  }
  const ReadPermission permission;
  const auto openToFind = [&](size_t index) { readable[index] = CanOpenForReading(baseDir + safeNames[index]); };
  // The folder as configured is trusted; folders below it are opened as the
  // per-file open would walk them.
  const int base = ::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& [folderName, folder] : folders) {
    const std::string relative = folderName.empty() ? std::string(".") : std::string(folderName);
    const int fd = base < 0 ? -1 : ::openat(base, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
      if (fd >= 0) ::close(fd);
      for (const auto& [part, index] : folder.wanted) openToFind(index);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const auto found = folder.wanted.find(entry->d_name);
      if (found == folder.wanted.end()) continue;
      struct stat info {};
      if (entry->d_type == DT_REG && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode) && permission.Allows(info)) {
        readable[found->second] = true;
      } else {
        openToFind(found->second);
      }
    }
    ::closedir(listing);
  }
  if (base >= 0) ::close(base);
  return readable;
}

}  // namespace freshen
