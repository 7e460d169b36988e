#pragma once
// Path operations inside an installation that never follow a link they did not
// make. The installation folder is opened once (it is trusted as configured);
// every name below it is walked one folder at a time with O_NOFOLLOW, and each
// change is made relative to its parent folder's descriptor (renameat, unlinkat,
// symlinkat, linkat, mkdirat), so a link planted on the way, or in place of a
// folder the client uses, makes the operation fail instead of leading it outside.
//
// Names are relative to the installation, "/"-separated and plain (as
// SafeRelativePath gives them); anything else is refused. A name's last part is
// never followed either: a rename or removal acts on a link itself, and files are
// opened with O_NOFOLLOW.
//
// Not thread-safe; one object per transaction or task.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.h"

namespace freshen {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Every file-system call a transaction makes, in order, for tests that check
// what reaches the disk before what. `call` is the system call's name
// ("renameat", "fsync", "syncfs", ...), `name` what it acted on.
class FsTrace {
 public:
  virtual ~FsTrace() = default;
  virtual void Record(std::string_view call, std::string_view name) = 0;
};

// Whether files carry permission bits here. On Windows a release's modes are kept
// in its index and otherwise ignored: there is no execute bit to set.
#ifdef _WIN32
inline constexpr bool kModesApply = false;
#else
inline constexpr bool kModesApply = true;
#endif

enum class NodeType { kMissing, kFile, kFolder, kLink, kOther };

struct Node {
  NodeType type = NodeType::kMissing;
  uint32_t mode = 0;  // permission bits
  uint64_t size = 0;
};

class InstallRoot {
 public:
  // Opens `baseDir` (made first, with its parents, when `create` is set).
  static Result<InstallRoot> Open(const std::string& baseDir, bool create = false);

  InstallRoot(InstallRoot&&) = default;
  InstallRoot& operator=(InstallRoot&&) = default;

  const std::string& path() const { return path_; }  // ends with "/"
  int fd() const { return root_.get(); }
  // Calls are told to `trace` from now on (null: to nobody).
  void SetTrace(FsTrace* trace) { trace_ = trace; }

  // The folder `relative` ("" is the installation itself). With `create`,
  // missing folders on the way are made (mode 0755).
  Result<UniqueFd> OpenFolder(const std::string& relative, bool create = false) const;
  // What `name` is, without following it. A folder on the way that is missing
  // gives kMissing; one that is a link or a file fails.
  Result<Node> Stat(const std::string& name) const;
  // The folders on the way to `name` (its parent and above, outermost first)
  // that do not exist yet. Fails where a link or a file stands in their place.
  Result<std::vector<std::string>> MissingFolders(const std::string& name) const;

  Result<UniqueFd> OpenFile(const std::string& name, int flags, uint32_t mode = 0600) const;
  Status MakeFolder(const std::string& relative) const;  // one folder; its parent must exist; EEXIST is fine
  // Removes an empty folder; false (and no failure) when it is missing or not empty.
  Result<bool> RemoveEmptyFolder(const std::string& relative) const;
  Status Rename(const std::string& from, const std::string& to) const;
  Status HardLink(const std::string& existing, const std::string& name) const;  // the link itself when it is one
  Status MakeLink(const std::string& name, const std::string& target) const;
  Status Remove(const std::string& name) const;  // a file or link; missing is fine
  // Sets the permission bits of the file `name`; refuses a link.
  Status SetMode(const std::string& name, uint32_t mode) const;
  // Removes `relative` and everything below it, links as links. Missing is fine.
  Status RemoveTree(const std::string& relative) const;
  // Names directly inside the folder `relative`.
  Result<std::vector<std::string>> List(const std::string& relative) const;

  Status SyncFolder(const std::string& relative) const;  // fsync of the folder
  Status SyncFile(int fd, const std::string& name) const;
  Status SyncFileSystem() const;  // syncfs: everything written on the installation's file system

  // Whether a rename failed because another program holds its target open
  // (Windows refuses to replace such a file; Linux never does).
  bool sawFileInUse() const { return fileInUse_; }

 private:
  InstallRoot(UniqueFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  struct Parent {
    UniqueFd dir;
    std::string leaf;
  };
  Result<Parent> OpenParent(const std::string& name, bool create = false) const;
  void Trace(std::string_view call, std::string_view name) const {
    if (trace_) trace_->Record(call, name);
  }
  static Status RefusedName(const std::string& name);
  std::string Shown(const std::string& name) const { return path_ + name; }

  UniqueFd root_;
  std::string path_;
  FsTrace* trace_ = nullptr;
  mutable bool fileInUse_ = false;
};

}  // namespace freshen
