// The stat cache's system calls on Windows (stat_cache_system.h). The C
// runtime's stat has no file index and no change time there, so the status
// comes from the file's handle.
#include <windows.h>

#include <aclapi.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "services/stat_cache.h"
#include "services/stat_cache_system.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle Open(const std::string& path, DWORD access, DWORD flags) {
  HANDLE handle = ::CreateFileW(LongPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, flags, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// FILETIME's 100 ns since 1601 as ns since 1970: ns since 1601 overflow 64 bits.
int64_t Nanoseconds(int64_t fileTime) { return (fileTime - 116'444'736'000'000'000) * 100; }

struct Identity {
  uint64_t volume = 0;
  uint64_t index = 0;
};

// The 128-bit id of FILE_ID_INFO where the system has it (ReFS's 64-bit index
// is not unique), folded into 64 bits; on NTFS its upper half is zero and it is
// the 64-bit index.
Identity IdentityOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    uint64_t low = 0;
    uint64_t high = 0;
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof low);
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    if (low != 0 || high != 0) return {id.VolumeSerialNumber, low ^ high};
  }
  return {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

bool IsPlainFile(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileType(handle) == FILE_TYPE_DISK &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

std::optional<FileStamp> StampOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(handle, &info) || !IsPlainFile(handle, info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    return std::nullopt;
  }
  const Identity identity = IdentityOf(handle, info);
  return FileStamp{identity.volume, identity.index, uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow,
                   Nanoseconds(times.LastWriteTime.QuadPart), Nanoseconds(times.ChangeTime.QuadPart)};
}

// The token's information of `kind` (TokenUser, TokenOwner), empty when it cannot be had.
std::vector<char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

// Whether the file's owner is this process's user, or the owner this process
// gives the files it creates (an elevated administrator's are owned by the
// Administrators group).
bool OwnedByThisUser(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  if (owner && ::IsValidSid(owner)) {
    const std::vector<char> user = TokenInformation(TokenUser);
    const std::vector<char> creator = TokenInformation(TokenOwner);
    ours = (!user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) ||
           (!creator.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(creator.data())->Owner));
  }
  ::LocalFree(descriptor);
  return ours;
}

}  // namespace

std::optional<FileStamp> FileStamp::OfOpen(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return StampOfHandle(handle);
}

namespace stat_cache_system {

std::string FolderIdentity(const std::string& folder) {
  // Backup semantics: the flag that lets a folder be opened.
  const UniqueHandle handle = Open(folder, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return {};
  const Identity identity = IdentityOf(handle.get(), info);
  return std::to_string(identity.volume) + ':' + std::to_string(identity.index);
}

std::optional<FileStamp> StampAt(const std::string& path) {
  const UniqueHandle handle = Open(path, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return std::nullopt;
  return StampOfHandle(handle.get());
}

CacheFile ReadCacheFile(const std::string& path) {
  CacheFile file;
  const UniqueHandle handle = Open(path, GENERIC_READ | READ_CONTROL, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return file;
  file.present = true;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(handle.get(), &info) || !IsPlainFile(handle.get(), info) ||
      !OwnedByThisUser(handle.get())) {
    file.refused = "not a file of this user";
    return file;
  }
  if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &times, sizeof times)) {
    file.refused = "unreadable";
    return file;
  }
  file.writtenNs = Nanoseconds(times.LastWriteTime.QuadPart);
  char buffer[1 << 16];
  DWORD got = 0;
  while (::ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr)) {
    if (got == 0) return file;
    file.text.append(buffer, got);
  }
  file.refused = "unreadable";
  return file;
}

Status WriteReplacing(const std::string& path, const std::string& temporary, const std::string& text) {
  const std::wstring wideTemporary = LongPath(temporary);
  // A leftover (or a link planted there) is removed as itself; the new file is
  // then made where nothing is.
  ::DeleteFileW(wideTemporary.c_str());
  HANDLE handle =
      ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Status::Fail("cannot write " + temporary);
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    DWORD put = 0;
    written = ::WriteFile(handle, text.data() + done,
                          static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30)), &put, nullptr) &&
              put > 0;
    done += put;
  }
  written = ::CloseHandle(handle) && written;
  if (!written || !::MoveFileExW(wideTemporary.c_str(), LongPath(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(wideTemporary.c_str());
    return Status::Fail("cannot write " + path);
  }
  return Status::Ok();
}

}  // namespace stat_cache_system
}  // namespace freshen
