/*
 * Builds and checks the paths and URLs the client uses: UTF-8 conversion to std::filesystem paths,
 * the per-installation staging folder, safe relative names, percent-encoding, and download and
 * server URLs. URL work goes through libcurl's URL API. Each CURLU handle is held in a UrlHandle
 * so that it is freed on every return, and ParseUrl and GetPart wrap parsing and reading back.
 * BuildDownloadUrl passes every name through SafeRelativePath before it reaches a URL.
 */
#include "services/paths.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "services/log_line.h"
#include "services/sha256.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// An empty value stays empty instead of becoming "/", the file-system root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The RFC 3986 unreserved set: letters, digits and "-._~".
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// A null handle means either that allocation failed or that the text did not parse, so callers
// test one thing.
UrlHandle ParseUrl(const std::string& text, unsigned flags = 0) {
  UrlHandle url(curl_url());
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) url.reset();
  return url;
}

// The libcurl-allocated text is copied and then freed. The result is nullopt when the part is
// absent (no password, no query) or when the call fails, and callers use that to test whether a
// part is present.
std::optional<std::string> GetPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

// curl_easy_escape is called without an easy handle; if it returns null, PercentEncode with no
// kept characters does the work instead.
std::string Escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return PercentEncode(text);
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

// The cast keeps bytes above 0x7F from reaching isxdigit as negative values.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Built from a u8string so that the bytes are read as UTF-8 whatever the locale or ANSI code page.
fs::path PathFromUtf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8FromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The folder is named "staging-" plus the first 16 hex digits of SHA-256 of baseDir. An error from
// create_directories is not reported; the path is returned either way.
std::string GetStagingDirectory(const std::string& baseDir) {
  // One folder per installation, named by a digest of its path, so that two
  // installations of the same program never read each other's manifests.
  const std::string dir = CacheRoot() + "staging-" + Sha256Hex(baseDir).substr(0, 16) + "/";
  std::error_code ec;
  fs::create_directories(PathFromUtf8(dir), ec);
  return dir;
}

// Example: "a//b/" gives "a", "", "b", "". Because the loop runs while start is at most the size,
// the empty part after a trailing "/" is kept, and it ends once start passes the end.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Each byte is encoded on its own with uppercase hex, so a two-byte UTF-8 character becomes two
// escapes. With keep "/", "a b/c" gives "a%20b/c".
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

std::string FileUrl(std::string_view absolutePath) {
  const bool drive =
      absolutePath.size() >= 2 && absolutePath[1] == ':' && std::isalpha(static_cast<unsigned char>(absolutePath[0]));
  if (drive) return "file:///" + std::string(absolutePath.substr(0, 2)) + PercentEncode(absolutePath.substr(2), "/");
  return "file://" + PercentEncode(absolutePath, "/");
}

// Either hex case is accepted: "%41" and "%4a" decode, while "%4" at the end or "%zz" gives
// nullopt.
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
    // Two characters must follow the "%"; this also stops a read past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The name is checked first, then encoded alone in a separate handle with CURLU_URLENCODE. The
// prefix's own path is read back and the encoded name is appended to it. The joined path is set
// with flags 0, so the escapes both parts already hold are not encoded a second time.
Result<std::string> BuildDownloadUrl(const std::string& prefix, std::string_view name, const std::string& value) {
  const std::optional<std::string> relative = SafeRelativePath(name);
  if (!relative) return Status::Fail("\"" + std::string(name) + "\" is not a safe relative name");
  UrlHandle url = ParseUrl(prefix);
  if (!url) return Status::Fail("the download prefix " + prefix + " is not a URL");
  // Only the name is encoded: the prefix is URL text already, escapes and all.
  UrlHandle nameOnly(curl_url());
  if (!nameOnly || curl_url_set(nameOnly.get(), CURLUPART_PATH, relative->c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return Status::Fail("cannot encode \"" + *relative + "\"");
  }
  const std::optional<std::string> encodedName = GetPart(nameOnly.get(), CURLUPART_PATH);
  const std::optional<std::string> folder = GetPart(url.get(), CURLUPART_PATH);
  if (!encodedName || !folder ||
      curl_url_set(url.get(), CURLUPART_PATH, (*folder + *encodedName).c_str(), 0) != CURLUE_OK) {
    return Status::Fail("cannot join " + prefix + " and \"" + *relative + "\"");
  }
  // CURLU_APPENDQUERY adds "v=..." to any query the prefix already has rather than replacing it.
  if (!value.empty() &&
      curl_url_set(url.get(), CURLUPART_QUERY, ("v=" + Escape(value)).c_str(), CURLU_APPENDQUERY) != CURLUE_OK) {
    return Status::Fail("cannot add the version to " + prefix + *relative);
  }
  std::optional<std::string> joined = GetPart(url.get(), CURLUPART_URL);
  if (!joined) return Status::Fail("cannot join " + prefix + " and \"" + *relative + "\"");
  return std::move(*joined);
}

// Example: "my app\a?b%41%zz" gives "my app/a%3Fb%41%25zz" before libcurl encodes the space. When
// the text does not parse as a URL, it is returned with only these replacements.
std::string BuildDownloadUrl(std::string url, const std::string& value) {
  std::string text;
  text.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '\\') {
      text += '/';
    } else if (c == '?' || c == '#') {  // part of a name: there is no query or fragment here
      text += c == '?' ? "%3F" : "%23";
    } else if (c == '%' && !(i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2]))) {
      text += "%25";
    } else {
      text += c;
    }
  }
  // libcurl encodes what a URL cannot hold (spaces, non-ASCII) and keeps the escapes.
  if (const UrlHandle parsed = ParseUrl(text, CURLU_URLENCODE)) {
    if (std::optional<std::string> encoded = GetPart(parsed.get(), CURLUPART_URL)) text = std::move(*encoded);
  }
  if (!value.empty()) text += "?v=" + Escape(value);
  return text;
}

Result<std::string> NormalizeServerUrl(const std::string& setting) {
  // A value that may carry a password is not repeated in messages (or the log).
  const std::string shown = setting.find('@') == std::string::npos ? " \"" + setting + "\"" : "";
  if (setting.empty()) return Status::Fail("server_url is empty");
  for (const char c : setting) {
    if (c == ' ') {
      return Status::Fail("server_url" + shown + " holds a space; write a space in a folder name as %20");
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Status::Fail("server_url holds a control character");
    }
  }
  const size_t schemeEnd = setting.find("://");
  if (schemeEnd == std::string::npos) {
    return Status::Fail("server_url" + shown + " has no scheme: write it as http://" + (shown.empty() ? "…" : setting) +
                        " or https://…");
  }
  std::string scheme = setting.substr(0, schemeEnd);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Status::Fail("server_url must be an http:// or https:// URL, not " + scheme + "://");
  }
  if (setting.compare(schemeEnd + 3, 1, "/") == 0 || schemeEnd + 3 == setting.size()) {
    return Status::Fail("server_url" + shown + " names no host");
  }
  UrlHandle url(curl_url());
  if (!url) return Status::Fail("cannot check server_url: out of memory");
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, setting.c_str(), CURLU_URLENCODE);
      code != CURLUE_OK) {
    return Status::Fail("server_url" + shown + " is not a valid URL: " + curl_url_strerror(code));
  }
  if (GetPart(url.get(), CURLUPART_PASSWORD)) {
    return Status::Fail("server_url must not hold a password: it would be written to the log");
  }
  if (GetPart(url.get(), CURLUPART_QUERY) || GetPart(url.get(), CURLUPART_FRAGMENT)) {
    return Status::Fail("server_url" + shown + " must not have a query (?) or fragment (#): names are appended to it");
  }
  const std::optional<std::string> path = GetPart(url.get(), CURLUPART_PATH);
  const bool addSlash = path && !path->ends_with('/');
  if (addSlash && curl_url_set(url.get(), CURLUPART_PATH, (*path + "/").c_str(), 0) != CURLUE_OK) {
    return Status::Fail("cannot add \"/\" to server_url" + shown);
  }
  std::optional<std::string> normal = GetPart(url.get(), CURLUPART_URL);
  if (!normal) return Status::Fail("cannot read back server_url" + shown);
  // Without the slash the last folder would be taken as a file name prefix.
  if (addSlash) LogWarning("server_url" + shown + " does not end with \"/\"; using " + *normal);
  return std::move(*normal);
}

// An empty value asks for nothing and succeeds. The is_directory check also fails a path that
// already exists as something other than a folder, even when ec is not set.
Status EnsureDirectory(const std::string& directory) {
  if (directory.empty()) return Status::Ok();
  std::error_code ec;
  fs::create_directories(PathFromUtf8(directory), ec);
  if (ec || !fs::is_directory(PathFromUtf8(directory))) {
    return Status::Fail("cannot create folder " + directory + ": " + (ec ? ec.message() : "not a folder"));
  }
  return Status::Ok();
}

// Examples: "~/ca.pem" with HOME=/home/u gives "/home/u/ca.pem". "../ca.pem" with
// settingsDirectory "/etc/x" gives "/etc/x/../ca.pem", which is normalised to "/etc/ca.pem".
// "~user/..." is not expanded and is taken as relative. A relative setting with no settings
// directory is taken from the current working directory.
std::string ResolveSettingsPath(const std::string& setting, const std::string& settingsDirectory) {
  if (setting.empty()) return {};
  std::string path;
  if (setting == "~" || setting.rfind("~/", 0) == 0) {
    path = HomeDirectory() + setting.substr(1);
  } else if (PathFromUtf8(setting).is_absolute()) {
    path = setting;
  } else {
    const std::string from = settingsDirectory.empty() ? Utf8FromPath(fs::current_path()) : settingsDirectory;
    path = WithSlash(from) + setting;
  }
  // The generic form: "/" between the parts on Windows too, as every other path freshen joins.
  const std::u8string normal = PathFromUtf8(path).lexically_normal().generic_u8string();
  return std::string(normal.begin(), normal.end());
}

// WithSlash leaves an empty result empty, so an empty setting still gives "".
std::string ResolveBaseDirectory(const std::string& setting, const std::string& settingsDirectory) {
  return WithSlash(ResolveSettingsPath(setting, settingsDirectory));
}

std::string ResolveServerUrl(const std::string& configured, const std::string& value) {
  if (value.empty() || configured.empty()) return value;
  UrlHandle url = ParseUrl(configured);
  // Set on a URL, a relative one is resolved against it.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_URLENCODE) != CURLUE_OK) return value;
  return GetPart(url.get(), CURLUPART_URL).value_or(value);
}

// Example: "a\b/c" gives "a/b/c". "a//b" and "a/" are refused for their empty parts, and any name
// whose second character is ":", such as "a:b", is refused as well. Because the loop runs while
// start is at most the size, the part after the last separator is checked too.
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

// True only when SafeRelativePath succeeds and changes nothing: "a/b" passes, while "a\b" fails
// because it would come back as "a/b".
bool IsPlainRelativeName(std::string_view name) { return SafeRelativePath(name) == name; }

// A path one level under the root, such as "/a", also gives "".
std::string ParentOf(const std::string& path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");  // local paths there may hold either
#else
  const size_t slash = path.rfind('/');
#endif
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace freshen
