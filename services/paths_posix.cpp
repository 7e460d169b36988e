/*
 * POSIX versions of the home, cache and program folders, read from HOME, XDG_CACHE_HOME and
 * /proc/self/exe, each folder ending with "/".
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "services/paths.h"

namespace freshen {
namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  return home && *home ? home : "/tmp";
}

std::string CacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG base-directory rules require.
  const std::string base = xdg && *xdg == '/' ? xdg : HomeDirectory() + "/.cache";
  return WithSlash(base) + "freshen/";
}

std::string ModuleDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Any failure to read the link gives "".
  if (ec) return {};
  return WithSlash(exe.parent_path().string());
}

}  // namespace freshen
