#include "services/paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Length of "scheme://authority" at the start of `url`, or 0 when there is none.
size_t OriginLength(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  for (size_t i = 0; i < scheme; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  const size_t path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url.size() : path;
}

}  // namespace

std::string CacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const std::string base = xdg && *xdg == '/' ? xdg : HomeDirectory() + "/.cache";
  return WithSlash(base) + "freshen/";
}

std::string ModuleDirectory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return WithSlash(exe.parent_path().string());
}

std::string GetStagingDirectory(const std::string& baseDir) {
  // One folder per installation, named by a digest of its path, so that two
  // installations of the same program never read each other's manifests.
  const std::string dir = CacheRoot() + "staging-" + Sha256Hex(baseDir).substr(0, 16) + "/";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string BuildDownloadUrl(std::string url, const std::string& value) {
  for (char& c : url) {
    if (c == '\\') c = '/';
  }
  const size_t origin = OriginLength(url);
  std::string result = url.substr(0, origin) + PercentEncode(std::string_view(url).substr(origin), "/");
  if (!value.empty()) result += "?v=" + PercentEncode(value);
  return result;
}

Status EnsureDirectory(const std::string& directory) {
  if (directory.empty()) return Status::Ok();
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec || !fs::is_directory(directory)) {
    return Status::Fail("cannot create folder " + directory + ": " + (ec ? ec.message() : "not a folder"));
  }
  return Status::Ok();
}

std::string ResolveBaseDirectory(const std::string& setting, const std::string& settingsDirectory) {
  if (setting.empty()) return {};
  std::string path;
  if (setting == "~" || setting.rfind("~/", 0) == 0) {
    path = HomeDirectory() + setting.substr(1);
  } else if (setting.front() == '/') {
    path = setting;
  } else {
    const std::string from = settingsDirectory.empty() ? fs::current_path().string() : settingsDirectory;
    path = WithSlash(from) + setting;
  }
  return WithSlash(fs::path(path).lexically_normal().string());
}

std::string ResolveServerUrl(const std::string& configured, const std::string& value) {
  if (value.empty() || configured.empty() || OriginLength(value) > 0) return value;
  const size_t origin = OriginLength(configured);
  if (value.front() == '/') return configured.substr(0, origin) + value;
  // Relative: against the configured prefix's folder, as a browser resolves links.
  const size_t lastSlash = configured.rfind('/');
  if (lastSlash == std::string::npos || lastSlash < origin) return configured.substr(0, origin) + "/" + value;
  return configured.substr(0, lastSlash + 1) + value;
}

std::optional<std::string> SafeRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // "C:..." is absolute where it came from
  std::string result;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    for (const char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!result.empty()) result += '/';
    result += part;
    start = end + 1;
  }
  return result;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace freshen
