#pragma once
// The publisher's file calls whose form differs between Linux and Windows
// (publish_files.cpp, publish_files_windows.cpp). Paths are UTF-8; on Windows
// they reach the wide API as long paths (services/wide_path.h).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "services/result.h"
#include "services/status.h"

namespace freshen {

enum class NodeKind { kFile, kFolder, kLink, kOther };

struct NodeInfo {
  NodeKind kind = NodeKind::kOther;
  uintmax_t size = 0;
  // Linux: any execute bit. Windows has none: a program by its extension (.exe,
  // .dll, .bat, .cmd, .com) or its first bytes (an ELF image, a "#!" script).
  bool executable = false;
  std::time_t modified = 0;
};

// What is at `path`, a link (a reparse point on Windows) not followed; nullopt
// when nothing is there or it cannot be examined.
std::optional<NodeInfo> ExamineNode(const std::string& path);

// The names in `folder` (neither "." nor ".."), in no order.
Result<std::vector<std::string>> ListFolder(const std::string& folder);

// Whether the file or folder at `path` opens for reading, a link not followed.
bool CanOpen(const std::string& path, bool folder);

// The target of the link at `path`. Linux: as the link holds it. Windows, where
// a link holds an absolute target or a junction's volume path: where it leads,
// relative to the link's folder when that is inside `root` (the release folder,
// ending with "/"); a target outside it, or missing, is refused with the reason.
Result<std::string> ReadLinkTarget(const std::string& path, const std::string& root);

// Whether two parts of a path name the same entry: byte for byte on Linux;
// regardless of case on Windows, as its file systems compare names.
bool SamePathPart(const std::string& a, const std::string& b);

// Makes `folder` and its missing parents (services' EnsureDirectory; on Windows
// through long paths, so a release's deep folders can be made in OUT).
Status MakeFolders(const std::string& folder);

// Moves `from` onto `to`, replacing a file there; on Windows written through.
Status MoveReplacing(const std::string& from, const std::string& to);

// A second name for the file `from`; false when the file system refuses one.
bool MakeHardLink(const std::string& from, const std::string& to);

// One publisher at a time per output folder. Linux: flock on the folder itself,
// so nothing is left in it. Windows locks only files: LockFileEx on
// kPublishLockName in the folder, which stays there.
inline constexpr char kPublishLockName[] = ".freshen-publish.lock";

class PublishLock {
 public:
  explicit PublishLock(const std::string& outDir);
  ~PublishLock();
  PublishLock(const PublishLock&) = delete;
  PublishLock& operator=(const PublishLock&) = delete;

  bool held() const { return error_.empty(); }
  // "another freshen-publish is publishing into OUT", or why it could not be locked.
  const std::string& error() const { return error_; }

 private:
  intptr_t handle_ = -1;
  std::string error_;
};

}  // namespace freshen
