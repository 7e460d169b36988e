#pragma once
// Paths and URLs. Directory values end with "/"; a local path or URL is a prefix
// and a name joined as they stand.

#include <optional>
#include <string>
#include <string_view>

#include "services/status.h"

namespace freshen {

// $XDG_CACHE_HOME/freshen/ (or ~/.cache/freshen/), without creating it.
std::string CacheRoot();

// The program's own folder, ending with "/" (from /proc/self/exe).
std::string ModuleDirectory();

// A per-installation folder under CacheRoot() for downloaded manifests and lists,
// created when missing, ending with "/". Never the installation itself.
std::string GetStagingDirectory(const std::string& baseDir);

// `url` with backslashes turned into "/", every character of its path outside
// the unreserved set and "/" percent-encoded, and, when `value` is not empty,
// "?v=" and the encoded value appended, so that caches see a new URL for a new version.
std::string BuildDownloadUrl(std::string url, const std::string& value);

// Percent-encodes everything but unreserved characters and those in `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// The bytes PercentEncode encoded; nullopt for a "%" without two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Creates `directory` and its missing parents.
Status EnsureDirectory(const std::string& directory);

// The base directory from its setting: empty stays empty; "~/" is the home
// folder; a relative path is taken from `settingsDirectory`; the result ends with "/".
std::string ResolveBaseDirectory(const std::string& setting, const std::string& settingsDirectory);

// The download prefix named by a manifest: an absolute http(s) URL as it stands;
// "/path" on the configured server's host; anything else relative to the
// configured server URL. Empty stays empty.
std::string ResolveServerUrl(const std::string& configured, const std::string& value);

// A file name from a list or an archive made safe to join to an installation
// folder: "\" and "/" both separate; the result uses "/". Refused (nullopt): empty
// names, absolute names, drive letters, "." or ".." components, empty components
// and control characters.
std::optional<std::string> SafeRelativePath(std::string_view name);

// The folder part of a relative or absolute path ("a/b/c" -> "a/b"; "c" -> "").
std::string ParentOf(const std::string& path);

}  // namespace freshen
