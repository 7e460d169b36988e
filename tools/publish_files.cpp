/*
 * Provides the Linux forms of the publisher's file calls: examining and listing entries, test
 * opens, link targets, folder creation, replacing moves and hard links. Each works on the plain
 * POSIX or std::filesystem call and turns errors into a false, nullopt or failed Status.
 * PublishLock holds an exclusive flock on the output folder for as long as the object lives.
 */
#include "tools/publish_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "services/paths.h"

namespace fs = std::filesystem;

namespace freshen {

std::optional<NodeInfo> ExamineNode(const std::string& path) {
  struct stat info {};
  // lstat describes a link itself rather than its target.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  NodeInfo node;
  node.kind = S_ISLNK(info.st_mode)   ? NodeKind::kLink
              : S_ISDIR(info.st_mode) ? NodeKind::kFolder
              : S_ISREG(info.st_mode) ? NodeKind::kFile
                                      : NodeKind::kOther;
  node.size = static_cast<uintmax_t>(info.st_size);
  // Any of the owner, group or other execute bits counts.
  node.executable = (info.st_mode & 0111) != 0;
  node.modified = info.st_mtime;
  return node;
}

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing; the first error ends it and fails the
  // whole list.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Status::Fail(ec.message());
  return names;
}

// Opening is the only sure test: permissions, ACLs and file systems all take part.
bool CanOpen(const std::string& path, bool folder) {
  // O_NOFOLLOW makes a link at `path` fail to open, and O_DIRECTORY makes a non-folder fail when a
  // folder is asked for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Result<std::string> ReadLinkTarget(const std::string& path, const std::string& /*root*/) {
  std::error_code ec;
  const std::string target = fs::read_symlink(path, ec).string();
  if (ec) return Status::Fail("its link cannot be read");
  return target;
}

bool SamePathPart(const std::string& a, const std::string& b) { return a == b; }

Status MakeFolders(const std::string& folder) { return EnsureDirectory(folder); }

Status MoveReplacing(const std::string& from, const std::string& to) {
  std::error_code ec;
  // On POSIX, rename replaces an existing `to` in one step.
  fs::rename(from, to, ec);
  if (ec) return Status::Fail(ec.message());
  return Status::Ok();
}

bool MakeHardLink(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

PublishLock::PublishLock(const std::string& outDir) {
  const int fd = ::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  handle_ = fd;
  // LOCK_NB returns at once instead of waiting. The lock lasts while the descriptor stays open,
  // until the destructor closes it.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another process already holds the lock; any other errno is reported with
    // its text.
    error_ = errno == EWOULDBLOCK ? "another freshen-publish is publishing into " + outDir
                                  : "cannot lock " + outDir + ": " + std::strerror(errno);
  }
}

PublishLock::~PublishLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace freshen
