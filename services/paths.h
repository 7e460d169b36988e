#pragma once
// Paths and URLs. Directory values end with "/"; a local path or URL is a prefix
// and a name joined as they stand.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.h"
#include "services/status.h"

namespace freshen {

// The user's home folder: $HOME (else /tmp); on Windows %USERPROFILE%.
std::string HomeDirectory();

// $XDG_CACHE_HOME/freshen/ (or ~/.cache/freshen/), without creating it; on
// Windows %LOCALAPPDATA%/freshen/.
std::string CacheRoot();

// The program's own folder, ending with "/" (from /proc/self/exe; on Windows
// GetModuleFileNameW).
std::string ModuleDirectory();

// std::filesystem paths from and to UTF-8 text: the same bytes on Linux; on
// Windows the wide path, where a plain std::string would be taken in the ANSI
// code page.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// A per-installation folder under CacheRoot() for downloaded manifests and lists,
// created when missing, ending with "/". Never the installation itself.
std::string GetStagingDirectory(const std::string& baseDir);

// The URL of `name`, a relative name from a file list ("\" separates like "/"),
// below `prefix`, a download prefix ending with "/": the prefix's escapes kept
// (libcurl writes hex digits in lowercase), the name percent-encoded by libcurl, and, when `value` is not empty, "v="
// and the encoded value as the query, so that caches see a new URL for a new version. Fails when the prefix is no URL
// or the name is not a safe relative name.
Result<std::string> BuildDownloadUrl(const std::string& prefix, std::string_view name, const std::string& value);

// The older form, for a prefix and a name already joined: backslashes turn into
// "/", percent escapes already in `url` stay (a prefix such as "my%20app/" is
// encoded already), characters that a URL cannot hold are encoded, and "?v=" with
// the encoded value follows. A name holding "%" followed by two hex digits is
// ambiguous here; the three-argument form has no such case.
std::string BuildDownloadUrl(std::string url, const std::string& value);

// server_url from the settings, checked and normalised: http or https, a host,
// no password, query or fragment, no spaces or control characters; characters a
// URL cannot hold (non-ASCII) are percent-encoded, escapes already there stay, and
// a missing trailing "/" is added (and logged). The failure says what to write.
Result<std::string> NormalizeServerUrl(const std::string& setting);

// Percent-encodes everything but unreserved characters and those in `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// The file URL of an absolute path: "/a b" is "file:///a%20b", and a Windows
// path "C:/a b" is "file:///C:/a%20b" (its drive kept as it stands).
std::string FileUrl(std::string_view absolutePath);

// The bytes PercentEncode encoded; nullopt for a "%" without two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Creates `directory` and its missing parents.
Status EnsureDirectory(const std::string& directory);

// The base directory from its setting: empty stays empty; "~/" is the home
// folder; a relative path is taken from `settingsDirectory`; the result ends with "/".
std::string ResolveBaseDirectory(const std::string& setting, const std::string& settingsDirectory);

// A file named by a setting (ca_file, ca_path), found as the base directory is,
// without a trailing "/": empty stays empty.
std::string ResolveSettingsPath(const std::string& setting, const std::string& settingsDirectory);

// The download prefix named by a manifest, resolved by libcurl as a link is: an
// absolute URL as it stands; "/path" on the configured server's host; anything
// else relative to the configured server URL's folder ("../" included). Escapes in
// the value stay; characters a URL cannot hold are encoded. Empty stays empty; a
// value that cannot be resolved is given back as it stands (its transfer fails).
std::string ResolveServerUrl(const std::string& configured, const std::string& value);

// A file name from a list or an archive made safe to join to an installation
// folder: "\" and "/" both separate; the result uses "/". Refused (nullopt): empty
// names, absolute names, drive letters, "." or ".." components, empty components
// and control characters.
std::optional<std::string> SafeRelativePath(std::string_view name);

// Whether `name` is already as SafeRelativePath gives it: relative, "/"-separated, plain.
bool IsPlainRelativeName(std::string_view name);

// The parts of a "/"-separated path, empty ones kept ("a//b": "a", "", "b");
// none for an empty path. Callers judge the parts; this only splits.
std::vector<std::string> SplitPath(std::string_view path);

// The folder part of a relative or absolute path ("a/b/c" -> "a/b"; "c" -> "").
std::string ParentOf(const std::string& path);

}  // namespace freshen
