/*
 * Confines the file operations of an update to the installation folder. The root is opened once,
 * and each relative name is reached by walking its folders with openat from that descriptor, never
 * following a symbolic link, so a link planted inside the installation cannot lead an operation
 * elsewhere. Most methods get the parent folder and the last part from OpenParent, then act on
 * that leaf with the *at calls. Failures become Status messages that name the path as Shown gives
 * it, and Trace records each change before it is made.
 */
#include "services/install_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/paths.h"

namespace freshen {
namespace {

// O_DIRECTORY with O_NOFOLLOW makes openat fail on a link or a non-folder instead of entering it;
// O_CLOEXEC keeps programs started by exec from inheriting the descriptor.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string ErrorText(int error) { return std::strerror(error); }

NodeType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return NodeType::kFile;
  if (S_ISDIR(mode)) return NodeType::kFolder;
  if (S_ISLNK(mode)) return NodeType::kLink;
  return NodeType::kOther;
}

// Why `leaf` in `dir` cannot be walked into as a folder.
std::string WhyNotAFolder(int dir, const std::string& leaf, int error) {
  struct stat info {};
  // Looks at the name itself, not through a link, to tell a link or a file from other failures; in
  // any other case, the error openat returned is shown.
  if (::fstatat(dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link freshen did not make";
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
  }
  return ErrorText(error);
}

Status RemoveBelow(int dir, const std::string& shown) {
  // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
  // listed and `dir` stays open for the unlinkat calls below.
  const int listFd = ::dup(dir);
  if (listFd < 0) return Status::Fail("cannot read " + shown + ": " + ErrorText(errno));
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return Status::Fail("cannot read " + shown + ": " + ErrorText(errno));
  }
  // All names are read before any is removed, so the removals cannot disturb readdir while it
  // walks the folder.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat info {};
    // An entry that has gone since the listing is skipped.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // fstatat does not follow links, so a link to a folder takes the unlink branch: only the link
    // goes, and its target is never emptied.
    if (S_ISDIR(info.st_mode)) {
      // The folder flags also refuse a link swapped in after the fstatat.
      UniqueFd inner(::openat(dir, name.c_str(), kFolderFlags));
      if (!inner.valid()) return Status::Fail("cannot open " + shown + name + ": " + ErrorText(errno));
      // One level of recursion is used per nested folder, and `shown` grows for the messages, for
      // example "a/", then "a/b/".
      if (Status removed = RemoveBelow(inner.get(), shown + name + "/"); !removed) return removed;
      // A name already gone counts as removed.
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Status::Fail("cannot remove " + shown + name + ": " + ErrorText(errno));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Status::Fail("cannot remove " + shown + name + ": " + ErrorText(errno));
    }
  }
  return Status::Ok();
}

}  // namespace

Result<InstallRoot> InstallRoot::Open(const std::string& baseDir, bool create) {
  // An empty folder name is refused before any path is built.
  if (baseDir.empty()) return Status::Fail("no installation folder is known");
  // A trailing slash is added when missing: "/opt/app" becomes "/opt/app/".
  std::string path = baseDir.back() == '/' ? baseDir : baseDir + "/";
  if (create) {
    if (Status made = EnsureDirectory(path); !made) return made;
  }
  // The installation folder itself is trusted as configured, links in its path included.
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Status::Fail("cannot open the installation folder " + path + ": " + ErrorText(errno));
  return InstallRoot(std::move(root), std::move(path));
}

Result<UniqueFd> InstallRoot::OpenFolder(const std::string& relative, bool create) const {
  // An empty name means the root itself; any other name must pass IsPlainRelativeName before any
  // part of it is opened.
  if (!relative.empty() && !IsPlainRelativeName(relative)) return RefusedName(relative);
  // A fresh descriptor of the root is opened, so the walk can replace it step by step while root_
  // stays as it is.
  UniqueFd current(::openat(root_.get(), ".", kFolderFlags));
  if (!current.valid()) return Status::Fail("cannot open " + path_ + ": " + ErrorText(errno));
  std::string walked;
  for (const std::string& part : SplitPath(relative)) {
    walked += walked.empty() ? part : "/" + part;
    int next = ::openat(current.get(), part.c_str(), kFolderFlags);
    // With `create`, only a missing part is made. EEXIST from mkdirat, when something else made it
    // first, is accepted, and the part is opened again with the same no-follow flags.
    if (next < 0 && errno == ENOENT && create) {
      Trace("mkdirat", walked);
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Status::Fail("cannot create folder " + Shown(walked) + ": " + ErrorText(errno));
      }
      next = ::openat(current.get(), part.c_str(), kFolderFlags);
    }
    // When "b" in "a/b/c" is a link, the message names the whole name, the part walked so far
    // ("a/b"), and why it cannot be entered.
    if (next < 0) {
      const int error = errno;
      return Status::Fail("refused " + Shown(relative) + ": " + Shown(walked) + " " +
                          WhyNotAFolder(current.get(), part, error));
    }
    current = UniqueFd(next);
  }
  return current;
}

Result<std::vector<std::string>> InstallRoot::MissingFolders(const std::string& name) const {
  if (!IsPlainRelativeName(name)) return RefusedName(name);
  std::vector<std::string> missing;
  UniqueFd current(::openat(root_.get(), ".", kFolderFlags));
  if (!current.valid()) return Status::Fail("cannot open " + path_ + ": " + ErrorText(errno));
  const std::vector<std::string> parts = SplitPath(name);
  std::string walked;
  // Walks every part but the last. Once one folder is missing, it and each folder after it are
  // listed without being opened. For "a/b/c/f" where only "a" exists, the result is "a/b", then
  // "a/b/c": the folders, in order from the root, that would have to be made.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += walked.empty() ? parts[i] : "/" + parts[i];
    if (!missing.empty()) {
      missing.push_back(walked);
      continue;
    }
    const int next = ::openat(current.get(), parts[i].c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT) {
      missing.push_back(walked);
      continue;
    }
    // Any failure other than a missing folder, such as a link or a file in the way, refuses the
    // whole name.
    if (next < 0) {
      const int error = errno;
      return Status::Fail("refused " + Shown(name) + ": " + Shown(walked) + " " +
                          WhyNotAFolder(current.get(), parts[i], error));
    }
    current = UniqueFd(next);
  }
  return missing;
}

Result<Node> InstallRoot::Stat(const std::string& name) const {
  auto missing = MissingFolders(name);
  if (!missing) return missing.status();
  // A folder missing on the way makes the leaf missing too, and this gives the same empty Node as
  // a missing leaf below, not an error.
  if (!missing->empty()) return Node{};
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW reports a link as kLink instead of describing what it points to.
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Node{};
    return Status::Fail("cannot examine " + Shown(name) + ": " + ErrorText(errno));
  }
  // Only the permission bits are kept from the mode, including setuid, setgid and sticky.
  return Node{TypeOf(info.st_mode), static_cast<uint32_t>(info.st_mode & 07777), static_cast<uint64_t>(info.st_size)};
}

Result<UniqueFd> InstallRoot::OpenFile(const std::string& name, int flags, uint32_t mode) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  if (flags & O_CREAT) Trace("openat-create", name);
  // O_NOFOLLOW is always added, whatever flags the caller passes, so a link at the leaf fails with
  // ELOOP, which is reported below as a refusal.
  UniqueFd file(::openat(parent->dir.get(), parent->leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    const int error = errno;
    if (error == ELOOP) return Status::Fail("refused " + Shown(name) + ": it is a symbolic link freshen did not make");
    return Status::Fail("cannot open " + Shown(name) + ": " + ErrorText(error));
  }
  return file;
}

Status InstallRoot::MakeFolder(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  Trace("mkdirat", relative);
  if (::mkdirat(parent->dir.get(), parent->leaf.c_str(), 0755) == 0) return Status::Ok();
  const int error = errno;
  // An existing name is accepted only when it opens as a real folder with the no-follow flags; a
  // link or a file there is refused with the reason.
  if (error == EEXIST) {
    UniqueFd existing(::openat(parent->dir.get(), parent->leaf.c_str(), kFolderFlags));
    if (existing.valid()) return Status::Ok();
    return Status::Fail("refused " + Shown(relative) + ": it " + WhyNotAFolder(parent->dir.get(), parent->leaf, errno));
  }
  return Status::Fail("cannot create folder " + Shown(relative) + ": " + ErrorText(error));
}

Result<bool> InstallRoot::RemoveEmptyFolder(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  struct stat info {};
  // A missing name, or one that is not a folder, gives false, as does a folder that is not empty;
  // only other failures of unlinkat are errors.
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return false;
  Trace("unlinkat-dir", relative);
  if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), AT_REMOVEDIR) == 0) return true;
  // POSIX lets rmdir report a folder that is not empty as either ENOTEMPTY or EEXIST, so both mean
  // that the folder stays.
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return Status::Fail("cannot remove folder " + Shown(relative) + ": " + ErrorText(errno));
}

Status InstallRoot::Rename(const std::string& from, const std::string& to) const {
  auto source = OpenParent(from);
  if (!source) return source.status();
  auto target = OpenParent(to);
  if (!target) return target.status();
  Trace("renameat", from + " -> " + to);
  // renameat replaces an existing target in one step; both parents are reached through the
  // no-follow walk.
  if (::renameat(source->dir.get(), source->leaf.c_str(), target->dir.get(), target->leaf.c_str()) != 0) {
    return Status::Fail("cannot move " + Shown(from) + " to " + Shown(to) + ": " + ErrorText(errno));
  }
  return Status::Ok();
}

Status InstallRoot::HardLink(const std::string& existing, const std::string& name) const {
  auto source = OpenParent(existing);
  if (!source) return source.status();
  auto target = OpenParent(name);
  if (!target) return target.status();
  Trace("linkat", existing + " -> " + name);
  // Flags 0: a link is linked as the link, never followed.
  if (::linkat(source->dir.get(), source->leaf.c_str(), target->dir.get(), target->leaf.c_str(), 0) != 0) {
    return Status::Fail("cannot link " + Shown(existing) + " as " + Shown(name) + ": " + ErrorText(errno));
  }
  return Status::Ok();
}

Status InstallRoot::MakeLink(const std::string& name, const std::string& target) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  Trace("symlinkat", name);
  // The link's target text is stored as given and is not checked here; only the place where the
  // link is made goes through the walk.
  if (::symlinkat(target.c_str(), parent->dir.get(), parent->leaf.c_str()) != 0) {
    return Status::Fail("cannot make the link " + Shown(name) + ": " + ErrorText(errno));
  }
  return Status::Ok();
}

Status InstallRoot::Remove(const std::string& name) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  Trace("unlinkat", name);
  // A name already gone counts as removed, so Remove can be repeated; without AT_REMOVEDIR, a
  // folder at the name fails here.
  if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return Status::Fail("cannot remove " + Shown(name) + ": " + ErrorText(errno));
  }
  return Status::Ok();
}

Status InstallRoot::SetMode(const std::string& name, uint32_t mode) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  struct stat info {};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::Fail("cannot examine " + Shown(name) + ": " + ErrorText(errno));
  }
  // A link is refused outright, before anything is opened.
  if (S_ISLNK(info.st_mode)) return Status::Fail("refused " + Shown(name) + ": it is a symbolic link");
  Trace("fchmodat", name);
  // Through a descriptor opened without following, so the mode lands on what was
  // examined; a file its owner cannot read falls back to fchmodat's own no-follow.
  UniqueFd file(::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int changed = file.valid() ? ::fchmod(file.get(), static_cast<mode_t>(mode))
                                   : ::fchmodat(parent->dir.get(), parent->leaf.c_str(), static_cast<mode_t>(mode),
                                                AT_SYMLINK_NOFOLLOW);
  if (changed != 0) return Status::Fail("cannot set the mode of " + Shown(name) + ": " + ErrorText(errno));
  return Status::Ok();
}

Status InstallRoot::RemoveTree(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  struct stat info {};
  if (::fstatat(parent->dir.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A tree that is missing counts as removed.
    if (errno == ENOENT) return Status::Ok();
    return Status::Fail("cannot examine " + Shown(relative) + ": " + ErrorText(errno));
  }
  Trace("remove-tree", relative);
  // Only a real folder is emptied first; a link to a folder is removed as the link itself, and its
  // target is left as it is.
  if (S_ISDIR(info.st_mode)) {
    UniqueFd inner(::openat(parent->dir.get(), parent->leaf.c_str(), kFolderFlags));
    if (!inner.valid()) return Status::Fail("cannot open " + Shown(relative) + ": " + ErrorText(errno));
    if (Status removed = RemoveBelow(inner.get(), Shown(relative) + "/"); !removed) return removed;
  }
  // The top entry is removed last, with AT_REMOVEDIR only when it was a folder.
  if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return Status::Fail("cannot remove " + Shown(relative) + ": " + ErrorText(errno));
  }
  return Status::Ok();
}

Result<std::vector<std::string>> InstallRoot::List(const std::string& relative) const {
  auto dir = OpenFolder(relative);
  if (!dir) return dir.status();
  // The walked descriptor is handed to the listing, and closedir below closes it.
  DIR* listing = ::fdopendir(dir->Release());
  if (!listing) return Status::Fail("cannot read " + Shown(relative) + ": " + ErrorText(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Names come unsorted, in the order readdir gives them, without "." and "..".
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

Status InstallRoot::SyncFolder(const std::string& relative) const {
  auto dir = OpenFolder(relative);
  if (!dir) return dir.status();
  Trace("fsync", relative.empty() ? "." : relative);
  // fsync on a folder makes the names created, moved or removed in it durable, which syncing the
  // files alone does not.
  if (::fsync(dir->get()) != 0) return Status::Fail("cannot sync " + Shown(relative) + ": " + ErrorText(errno));
  return Status::Ok();
}

Status InstallRoot::SyncFile(int fd, const std::string& name) const {
  // Syncs a descriptor the caller already holds; `name` serves only the trace and the message.
  Trace("fsync", name);
  if (::fsync(fd) != 0) return Status::Fail("cannot sync " + Shown(name) + ": " + ErrorText(errno));
  return Status::Ok();
}

Status InstallRoot::SyncFileSystem() const {
  Trace("syncfs", ".");
  // syncfs flushes the whole file system that holds the root, not only this installation's files;
  // it is a Linux call.
  if (::syncfs(root_.get()) != 0)
    return Status::Fail("cannot sync the file system of " + path_ + ": " + ErrorText(errno));
  return Status::Ok();
}

}  // namespace freshen
