// The publisher's file calls on Windows: the wide API with long paths. A link is
// a symbolic link or a junction (a reparse point of either tag); it is never
// walked through, and what it leads to is read from the system's final path of
// its target, so a junction's volume path and an absolute link become a link
// relative to the release when they stay inside it.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>

#include "services/wide_path.h"
#include "tools/publish_files.h"

namespace freshen {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 7 && path.back() == L'\\') path.pop_back();
  return path;
}

std::time_t UnixSeconds(const FILETIME& time) {
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  return ticks < kUnixEpoch ? 0 : static_cast<std::time_t>((ticks - kUnixEpoch) / 10000000ULL);
}

// Reparse points that name another place: symbolic links, junctions, WSL's links (their tags
// carry the name-surrogate bit). Others (cloud placeholders, deduplicated files) are what they hold.
bool IsLinkTag(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return true;  // a reparse point that cannot be told: never followed
  ::FindClose(search);
  // No tag (0, reserved) is taken for a link too: Wine shows a Linux link so.
  return found.dwReserved0 == 0 || IsReparseTagNameSurrogate(found.dwReserved0);
}

// A Linux client installs the file with the mode the release gives it, and Windows keeps no
// execute bit: programs are told by their extension or their first bytes.
bool LooksExecutable(const std::wstring& path) {
  const size_t dot = path.find_last_of(L".\\");
  if (dot != std::wstring::npos && path[dot] == L'.') {
    std::wstring extension = path.substr(dot + 1);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    for (const wchar_t* program : {L"exe", L"dll", L"bat", L"cmd", L"com"}) {
      if (extension == program) return true;
    }
  }
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;
  std::array<char, 4> head{};
  DWORD got = 0;
  if (!::ReadFile(file.get(), head.data(), head.size(), &got, nullptr)) return false;
  return (got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
         (got >= 2 && head[0] == '#' && head[1] == '!');
}

// The system's own name for what `path` leads to, links followed; "" when nothing is there.
std::wstring FinalPath(const std::wstring& path) {
  const Handle opened(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened.valid()) return {};
  std::wstring final(512, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(opened.get(), final.data(), static_cast<DWORD>(final.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < final.size()) {
      final.resize(length);
      return WithoutTrailingSeparators(final);
    }
    final.resize(length + 1);
  }
}

std::string Shown(const std::wstring& path) {
  std::wstring shown = path;
  if (shown.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    shown = L"\\\\" + shown.substr(8);
  } else if (shown.rfind(L"\\\\?\\", 0) == 0) {
    shown = shown.substr(4);
  }
  return ToUtf8(shown);
}

}  // namespace

std::optional<NodeInfo> ExamineNode(const std::string& path) {
  const std::wstring wide = WithoutTrailingSeparators(LongPath(path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  NodeInfo node;
  const DWORD attributes = data.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(wide)) {
    node.kind = NodeKind::kLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    node.kind = NodeKind::kFolder;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    node.kind = NodeKind::kOther;
  } else {
    node.kind = NodeKind::kFile;
    node.size = (uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    node.executable = LooksExecutable(wide);
  }
  node.modified = UnixSeconds(data.ftLastWriteTime);
  return node;
}

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  const std::wstring pattern = WithoutTrailingSeparators(LongPath(folder)) + L"\\*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return Status::Fail(SystemErrorText(::GetLastError()));
  std::vector<std::string> names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(ToUtf8(name));
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return Status::Fail(SystemErrorText(error));
  return names;
}

bool CanOpen(const std::string& path, bool folder) {
  const Handle opened(::CreateFileW(WithoutTrailingSeparators(LongPath(path)).c_str(),
                                    folder ? FILE_LIST_DIRECTORY : GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr));
  return opened.valid();
}

Result<std::string> ReadLinkTarget(const std::string& path, const std::string& root) {
  const std::wstring target = FinalPath(LongPath(path));
  if (target.empty()) return Status::Fail("it is a link that leads to nothing there");
  const std::wstring release = FinalPath(LongPath(root));
  if (release.empty()) return Status::Fail("its link cannot be read");
  const bool inside = target.size() > release.size() + 1 && target[release.size()] == L'\\' &&
                      ::CompareStringOrdinal(target.data(), static_cast<int>(release.size()), release.data(),
                                             static_cast<int>(release.size()), TRUE) == CSTR_EQUAL;
  if (!inside) {
    return Status::Fail("it is a link to " + Shown(target) +
                        ", outside the release; only links to files of the release are published");
  }
  std::string relative = ToUtf8(target.substr(release.size() + 1));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // From the link's own folder: one "../" for each folder the link's name goes through.
  const std::string name = path.substr(std::min(path.size(), root.size()));
  std::string up;
  for (const char c : name) {
    if (c == '/' || c == '\\') up += "../";
  }
  return up + relative;
}

bool SamePathPart(const std::string& a, const std::string& b) {
  const std::wstring wideA = ToWide(a);
  const std::wstring wideB = ToWide(b);
  return ::CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                                static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

Status MakeFolders(const std::string& folder) {
  const std::wstring path = WithoutTrailingSeparators(LongPath(folder));
  // Each prefix in turn; the drive, a share's root or a folder already there refuse, and only
  // the whole path decides.
  DWORD error = ERROR_SUCCESS;
  for (size_t slash = path.find(L'\\', 4); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
    if (!::CreateDirectoryW(path.substr(0, slash).c_str(), nullptr)) error = ::GetLastError();
  }
  if (::CreateDirectoryW(path.c_str(), nullptr)) return Status::Ok();
  if (::GetLastError() != ERROR_ALREADY_EXISTS) error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
  return Status::Fail("cannot create the folder " + folder + ": " + SystemErrorText(error));
}

Status MoveReplacing(const std::string& from, const std::string& to) {
  if (::MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Status::Ok();
  }
  return Status::Fail(SystemErrorText(::GetLastError()));
}

bool MakeHardLink(const std::string& from, const std::string& to) {
  return ::CreateHardLinkW(LongPath(to).c_str(), LongPath(from).c_str(), nullptr) != 0;
}

PublishLock::PublishLock(const std::string& outDir) {
  // Not inherited by any program, and gone with the process however it ends.
  const HANDLE file = ::CreateFileW(LongPath(outDir + kPublishLockName).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = "cannot lock " + outDir + ": " + SystemErrorText(::GetLastError());
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return;
  const DWORD error = ::GetLastError();
  error_ = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
               ? "another freshen-publish is publishing into " + outDir
               : "cannot lock " + outDir + ": " + SystemErrorText(error);
}

PublishLock::~PublishLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace freshen
