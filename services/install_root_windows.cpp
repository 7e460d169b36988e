// InstallRoot on Windows. There is no openat: names are walked one folder at a
// time by path, and each part on the way is examined without following it
// (a reparse point, symbolic link or junction, is a link here and is never
// walked through). Every path reaches the system as a "\\?\" long path in
// UTF-16. A file in use elsewhere cannot be replaced on Windows: a rename that
// meets a sharing violation is retried for a while before it fails.

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "services/file_io.h"
#include "services/install_root.h"
#include "services/paths.h"
#include "services/release_format.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

// A program that holds a file open (an antivirus scan, an indexer, the program
// itself shutting down) usually lets go within moments.
constexpr int kRenameTries = 20;
constexpr std::chrono::milliseconds kRenamePause{100};

std::string LastError() { return SystemErrorText(::GetLastError()); }

bool IsMissingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool IsInUseError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Whether another program holds `path` open against replacement: a handle
// without delete or write sharing (a scanner, an editor), or a running program's
// image (its image section refuses writers). Opening it for writing and deletion
// then fails with a sharing violation; missing permission gives "access denied"
// instead, which is not retried.
bool IsHeldOpen(const std::wstring& path) {
  HANDLE probe =
      ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

struct Examined {
  NodeType type = NodeType::kMissing;
  DWORD attributes = 0;
  uint64_t size = 0;
  DWORD error = 0;  // when it could not be examined
};

Examined Examine(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    if (IsMissingError(error)) return {};
    return {NodeType::kOther, 0, 0, error};
  }
  Examined seen;
  seen.attributes = data.dwFileAttributes;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    seen.type = NodeType::kLink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    seen.type = NodeType::kFolder;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    seen.type = NodeType::kOther;
  } else {
    seen.type = NodeType::kFile;
    seen.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return seen;
}

std::string WhyNotAFolder(const Examined& seen) {
  if (seen.type == NodeType::kLink) return "is a symbolic link or junction freshen did not make";
  if (seen.type == NodeType::kMissing) return "does not exist";
  if (seen.error) return SystemErrorText(seen.error);
  return "is not a folder";
}

// A folder's handle as a descriptor; closing the descriptor closes the handle.
UniqueFd OpenFolderHandle(const std::wstring& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return UniqueFd();
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (fd < 0) ::CloseHandle(handle);
  return UniqueFd(fd);
}

// Names in a folder, "." and ".." left out; nullopt-like failure through `error`.
std::vector<std::wstring> ListWide(const std::wstring& folder, DWORD& error) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  error = 0;
  if (search == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) error = 0;
    return names;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

// Removes a file or a link, as the link: a link to a folder is removed as a folder entry.
bool RemoveEntry(const std::wstring& path, const Examined& seen) {
  if (seen.attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), seen.attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (seen.type == NodeType::kLink && (seen.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::RemoveDirectoryW(path.c_str()) != 0;
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

bool RemoveBelow(const std::wstring& folder, std::string& failure) {
  DWORD error = 0;
  const std::vector<std::wstring> names = ListWide(folder, error);
  if (error) {
    failure = "cannot read " + ToUtf8(folder) + ": " + SystemErrorText(error);
    return false;
  }
  for (const std::wstring& name : names) {
    const std::wstring path = folder + L"\\" + name;
    const Examined seen = Examine(path);
    if (seen.type == NodeType::kMissing) continue;
    if (seen.type == NodeType::kFolder) {
      if (!RemoveBelow(path, failure)) return false;
      if (!::RemoveDirectoryW(path.c_str()) && !IsMissingError(::GetLastError())) {
        failure = "cannot remove " + ToUtf8(path) + ": " + LastError();
        return false;
      }
    } else if (!RemoveEntry(path, seen) && !IsMissingError(::GetLastError())) {
      failure = "cannot remove " + ToUtf8(path) + ": " + LastError();
      return false;
    }
  }
  return true;
}

}  // namespace

Result<InstallRoot> InstallRoot::Open(const std::string& baseDir, bool create) {
  if (baseDir.empty()) return Status::Fail("no installation folder is known");
  std::string path = baseDir.back() == '/' || baseDir.back() == '\\' ? baseDir : baseDir + "/";
  if (create) {
    if (Status made = EnsureDirectory(path); !made) return made;
  }
  std::wstring wide = LongPath(path);
  while (!wide.empty() && wide.back() == L'\\') wide.pop_back();
  // The installation folder itself is trusted as configured, links in its path included.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Status::Fail("cannot open the installation folder " + path + ": " +
                        (attributes == INVALID_FILE_ATTRIBUTES ? LastError() : "not a folder"));
  }
  HANDLE handle = ::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Status::Fail("cannot open the installation folder " + path + ": " + LastError());
  }
  UniqueFd root(::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY));
  if (!root.valid()) {
    ::CloseHandle(handle);
    return Status::Fail("cannot open the installation folder " + path);
  }
  return InstallRoot(std::move(root), std::move(path));
}

namespace {

// The wide long path of `relative` below the installation at `base` ("" is the installation).
std::wstring Below(const std::string& base, const std::string& relative) {
  std::wstring path = LongPath(base);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  if (!relative.empty()) {
    std::wstring rest = ToWide(relative);
    for (wchar_t& c : rest) {
      if (c == L'/') c = L'\\';
    }
    path += L"\\" + rest;
  }
  return path;
}

}  // namespace

Result<UniqueFd> InstallRoot::OpenFolder(const std::string& relative, bool create) const {
  if (!relative.empty() && !IsPlainRelativeName(relative)) return RefusedName(relative);
  std::string walked;
  for (const std::string& part : SplitPath(relative)) {
    walked += walked.empty() ? part : "/" + part;
    const std::wstring path = Below(path_, walked);
    Examined seen = Examine(path);
    if (seen.type == NodeType::kMissing && create) {
      Trace("mkdirat", walked);
      if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return Status::Fail("cannot create folder " + Shown(walked) + ": " + LastError());
      }
      seen = Examine(path);
    }
    if (seen.type != NodeType::kFolder) {
      return Status::Fail("refused " + Shown(relative) + ": " + Shown(walked) + " " + WhyNotAFolder(seen));
    }
  }
  UniqueFd folder = OpenFolderHandle(Below(path_, relative));
  if (!folder.valid()) return Status::Fail("cannot open " + Shown(relative) + ": " + LastError());
  return folder;
}

Result<std::vector<std::string>> InstallRoot::MissingFolders(const std::string& name) const {
  if (!IsPlainRelativeName(name)) return RefusedName(name);
  std::vector<std::string> missing;
  const std::vector<std::string> parts = SplitPath(name);
  std::string walked;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += walked.empty() ? parts[i] : "/" + parts[i];
    if (!missing.empty()) {
      missing.push_back(walked);
      continue;
    }
    const Examined seen = Examine(Below(path_, walked));
    if (seen.type == NodeType::kMissing) {
      missing.push_back(walked);
      continue;
    }
    if (seen.type != NodeType::kFolder) {
      return Status::Fail("refused " + Shown(name) + ": " + Shown(walked) + " " + WhyNotAFolder(seen));
    }
  }
  return missing;
}

Result<Node> InstallRoot::Stat(const std::string& name) const {
  auto missing = MissingFolders(name);
  if (!missing) return missing.status();
  if (!missing->empty()) return Node{};
  const Examined seen = Examine(Below(path_, name));
  if (seen.error) return Status::Fail("cannot examine " + Shown(name) + ": " + SystemErrorText(seen.error));
  // Windows has no permission bits: a file reads as 0644 and the release's mode is kept in its index.
  const uint32_t mode = seen.type == NodeType::kFolder ? 0755 : seen.type == NodeType::kMissing ? 0 : 0644;
  return Node{seen.type, mode, seen.size};
}

Result<UniqueFd> InstallRoot::OpenFile(const std::string& name, int flags, uint32_t mode) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  const std::wstring path = Below(path_, name);
  const Examined seen = Examine(path);
  if (seen.type == NodeType::kLink) {
    return Status::Fail("refused " + Shown(name) + ": it is a symbolic link freshen did not make");
  }
  if (flags & O_CREAT) Trace("openat-create", name);
  const int permission = (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD;
  UniqueFd file(::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, permission));
  if (!file.valid()) return Status::Fail("cannot open " + Shown(name) + ": " + std::strerror(errno));
  return file;
}

Status InstallRoot::MakeFolder(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  Trace("mkdirat", relative);
  const std::wstring path = Below(path_, relative);
  if (::CreateDirectoryW(path.c_str(), nullptr)) return Status::Ok();
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const Examined seen = Examine(path);
    if (seen.type == NodeType::kFolder) return Status::Ok();
    return Status::Fail("refused " + Shown(relative) + ": it " + WhyNotAFolder(seen));
  }
  return Status::Fail("cannot create folder " + Shown(relative) + ": " + SystemErrorText(error));
}

Result<bool> InstallRoot::RemoveEmptyFolder(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  const std::wstring path = Below(path_, relative);
  if (Examine(path).type != NodeType::kFolder) return false;
  Trace("unlinkat-dir", relative);
  if (::RemoveDirectoryW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_DIR_NOT_EMPTY || IsMissingError(error)) return false;
  return Status::Fail("cannot remove folder " + Shown(relative) + ": " + SystemErrorText(error));
}

Status InstallRoot::Rename(const std::string& from, const std::string& to) const {
  auto source = OpenParent(from);
  if (!source) return source.status();
  auto target = OpenParent(to);
  if (!target) return target.status();
  source->dir.Reset();
  target->dir.Reset();
  Trace("renameat", from + " -> " + to);
  const std::wstring fromPath = Below(path_, from);
  const std::wstring toPath = Below(path_, to);
  DWORD error = 0;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(fromPath.c_str(), toPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Status::Ok();
    }
    error = ::GetLastError();
    if (!IsInUseError(error) || !IsHeldOpen(toPath)) break;
    Trace("sharing-violation", to);
    if (attempt == kRenameTries) {
      fileInUse_ = true;
      return Status::Fail("cannot replace " + Shown(to) + ": another program has it open (tried " +
                          std::to_string(kRenameTries) + " times over " +
                          std::to_string(kRenameTries * kRenamePause.count()) + " ms)");
    }
    std::this_thread::sleep_for(kRenamePause);
  }
  return Status::Fail("cannot move " + Shown(from) + " to " + Shown(to) + ": " + SystemErrorText(error));
}

Status InstallRoot::HardLink(const std::string& existing, const std::string& name) const {
  auto source = OpenParent(existing);
  if (!source) return source.status();
  auto target = OpenParent(name);
  if (!target) return target.status();
  Trace("linkat", existing + " -> " + name);
  if (!::CreateHardLinkW(Below(path_, name).c_str(), Below(path_, existing).c_str(), nullptr)) {
    return Status::Fail("cannot link " + Shown(existing) + " as " + Shown(name) + ": " + LastError());
  }
  return Status::Ok();
}

Status InstallRoot::MakeLink(const std::string& name, const std::string& target) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  Trace("symlinkat", name);
  std::wstring wideTarget = ToWide(target);
  for (wchar_t& c : wideTarget) {
    if (c == L'/') c = L'\\';
  }
  // A link to a folder must say so when it is made; the target is taken from the link's folder.
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (target.find(':') == std::string::npos && target.front() != '/' &&
      Examine(Below(path_, folder) + L"\\" + wideTarget).type == NodeType::kFolder) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  if (!::CreateSymbolicLinkW(Below(path_, name).c_str(), wideTarget.c_str(), flags)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PRIVILEGE_NOT_HELD) {
      return Status::Fail("cannot make the link " + Shown(name) +
                          ": this Windows allows symbolic links only in Developer Mode or to administrators (" +
                          SystemErrorText(error) + "); the release is not installed");
    }
    return Status::Fail("cannot make the link " + Shown(name) + ": " + SystemErrorText(error));
  }
  // Some systems (Wine among them) report success without making the link; a missing link must not
  // pass as installed.
  if (Examine(Below(path_, name)).type != NodeType::kLink) {
    (void)Remove(name);
    return Status::Fail("cannot make the link " + Shown(name) +
                        ": the system reported it made, but no symbolic link is there; the release is not installed");
  }
  return Status::Ok();
}

Status InstallRoot::Remove(const std::string& name) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  Trace("unlinkat", name);
  const std::wstring path = Below(path_, name);
  const Examined seen = Examine(path);
  if (seen.type == NodeType::kMissing) return Status::Ok();
  if (seen.type == NodeType::kFolder) return Status::Fail("cannot remove " + Shown(name) + ": it is a folder");
  if (!RemoveEntry(path, seen) && !IsMissingError(::GetLastError())) {
    return Status::Fail("cannot remove " + Shown(name) + ": " + LastError());
  }
  return Status::Ok();
}

Status InstallRoot::SetMode(const std::string& name, uint32_t) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.status();
  const Examined seen = Examine(Below(path_, name));
  if (seen.type == NodeType::kMissing || seen.error) {
    return Status::Fail("cannot examine " + Shown(name) + ": " +
                        (seen.error ? SystemErrorText(seen.error) : std::string("it does not exist")));
  }
  if (seen.type == NodeType::kLink) return Status::Fail("refused " + Shown(name) + ": it is a symbolic link");
  // No permission bits on Windows: the mode lives on in the release's index only.
  Trace("fchmodat", name);
  return Status::Ok();
}

Status InstallRoot::RemoveTree(const std::string& relative) const {
  auto parent = OpenParent(relative);
  if (!parent) return parent.status();
  const std::wstring path = Below(path_, relative);
  const Examined seen = Examine(path);
  if (seen.type == NodeType::kMissing) return Status::Ok();
  if (seen.error) return Status::Fail("cannot examine " + Shown(relative) + ": " + SystemErrorText(seen.error));
  Trace("remove-tree", relative);
  if (seen.type == NodeType::kFolder) {
    std::string failure;
    if (!RemoveBelow(path, failure)) return Status::Fail(failure);
    if (!::RemoveDirectoryW(path.c_str()) && !IsMissingError(::GetLastError())) {
      return Status::Fail("cannot remove " + Shown(relative) + ": " + LastError());
    }
    return Status::Ok();
  }
  if (!RemoveEntry(path, seen) && !IsMissingError(::GetLastError())) {
    return Status::Fail("cannot remove " + Shown(relative) + ": " + LastError());
  }
  return Status::Ok();
}

Result<std::vector<std::string>> InstallRoot::List(const std::string& relative) const {
  auto dir = OpenFolder(relative);
  if (!dir) return dir.status();
  DWORD error = 0;
  const std::vector<std::wstring> wide = ListWide(Below(path_, relative), error);
  if (error) return Status::Fail("cannot read " + Shown(relative) + ": " + SystemErrorText(error));
  std::vector<std::string> names;
  for (const std::wstring& name : wide) names.push_back(ToUtf8(name));
  return names;
}

// Windows cannot flush a folder: each rename is written through (MOVEFILE_WRITE_THROUGH) instead.
Status InstallRoot::SyncFolder(const std::string& relative) const {
  auto dir = OpenFolder(relative);
  if (!dir) return dir.status();
  Trace("fsync", relative.empty() ? "." : relative);
  return Status::Ok();
}

Status InstallRoot::SyncFile(int fd, const std::string& name) const {
  Trace("fsync", name);
  if (::_commit(fd) != 0) return Status::Fail("cannot sync " + Shown(name) + ": " + std::strerror(errno));
  return Status::Ok();
}

// Flushing a whole volume needs an administrator on Windows; the held files are
// flushed one by one instead, before the journal that names them is committed.
Status InstallRoot::SyncFileSystem() const {
  Trace("syncfs", ".");
  std::string failure;
  const std::function<bool(const std::wstring&)> flushBelow = [&](const std::wstring& folder) {
    DWORD error = 0;
    for (const std::wstring& name : ListWide(folder, error)) {
      const std::wstring path = folder + L"\\" + name;
      const Examined seen = Examine(path);
      if (seen.type == NodeType::kFolder) {
        if (!flushBelow(path)) return false;
        continue;
      }
      if (seen.type != NodeType::kFile) continue;
      HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;  // in use, or read-only: what it holds was written before
      const bool flushed = ::FlushFileBuffers(file) != 0;
      ::CloseHandle(file);
      if (!flushed) {
        failure = "cannot flush " + ToUtf8(path) + ": " + LastError();
        return false;
      }
    }
    return true;
  };
  if (!flushBelow(Below(path_, kHoldFolderName))) return Status::Fail(failure);
  return Status::Ok();
}

}  // namespace freshen
