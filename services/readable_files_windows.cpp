#include <windows.h>

#include <string_view>
#include <unordered_map>

#include "services/install.h"
#include "services/readable_files.h"
#include "services/wide_path.h"

namespace freshen {
namespace {

struct Folder {
  std::unordered_map<std::string, size_t> wanted;  // last part of the name -> its index
};

// Whether every folder of `relative` below `baseDir` is a plain folder: a
// listing through a junction or link would vouch for files outside the
// installation, so such a folder's files are left to the open.
bool PlainFolders(const std::string& baseDir, std::string_view relative) {
  for (size_t end = relative.find('/'); !relative.empty(); end = relative.find('/', end + 1)) {
    const std::string prefix(relative.substr(0, end));
    const DWORD attributes = ::GetFileAttributesW(LongPath(baseDir + prefix).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return false;
    }
    if (end == std::string_view::npos) break;
  }
  return true;
}

}  // namespace

// One listing per folder with FindFirstFileExW. Windows has no owner and mode
// bits to read from it: a listed regular file that is no reparse point is
// present. Names are matched exactly, while the file system matches them
// without regard to case, so a name the listing does not show is opened too
// rather than called missing.
std::vector<bool> ReadableFiles(const std::string& baseDir, const std::vector<std::string>& safeNames) {
  std::vector<bool> readable(safeNames.size(), false);
  std::unordered_map<std::string, Folder> folders;
  for (size_t i = 0; i < safeNames.size(); ++i) {
    const std::string_view name = safeNames[i];
    const size_t slash = name.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
    folders[folder].wanted.emplace(slash == std::string_view::npos ? name : name.substr(slash + 1), i);
  }
  const auto openToFind = [&](size_t index) { readable[index] = CanOpenForReading(baseDir + safeNames[index]); };
  for (auto& [folderName, folder] : folders) {
    HANDLE listing = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
    if (PlainFolders(baseDir, folderName)) {
      const std::string pattern = baseDir + (folderName.empty() ? std::string() : folderName + '/') + '*';
      listing = ::FindFirstFileExW(LongPath(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    }
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        const auto wanted = folder.wanted.find(ToUtf8(found.cFileName));
        if (wanted == folder.wanted.end()) continue;
        constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        if (!(found.dwFileAttributes & kNotAFile)) readable[wanted->second] = true;
      } while (::FindNextFileW(listing, &found));
      ::FindClose(listing);
    }
    // Anything the listing did not show as a plain file: the open tells.
    for (const auto& [part, index] : folder.wanted) {
      if (!readable[index]) openToFind(index);
    }
  }
  return readable;
}

}  // namespace freshen
