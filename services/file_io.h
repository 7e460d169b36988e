#pragma once
// The file calls whose form differs between Linux and Windows, so that the
// portable services make one call. Paths are UTF-8; on Windows they reach the
// wide API as long paths (wide_path.h), in binary mode. A descriptor is never
// inherited by a program freshen starts (O_CLOEXEC on Linux, _O_NOINHERIT on
// Windows).

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#ifdef _WIN32
#include <io.h>
#include <unistd.h>
// Flags with no counterpart on Windows. Links inside the installation are never
// followed there either: InstallRoot examines every name before it opens it.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK  // no pipe can be planted in the file system there
#define O_NONBLOCK 0
#endif
#else
#include <unistd.h>
#endif

namespace freshen {

// open(2) of `path`; -1 with errno set when it fails.
int OpenPath(const std::string& path, int flags, unsigned mode = 0);

// pread(2): up to `size` bytes at `offset`, the descriptor's position unchanged;
// -1 with errno set when it fails.
long long ReadAt(int fd, void* buffer, size_t size, long long offset);

// mkdtemp(3): a new folder named `prefix` and six random characters, made for
// the caller alone; its path, or "" when it cannot be made.
std::string MakeTemporaryFolder(const std::string& prefix);

// unlink(2) of the file at `path`; false when it cannot be removed.
bool RemoveFile(const std::string& path);

// Whether nothing at all is at `path` (a trailing "/" allowed); false when
// something is there or it cannot be told.
bool IsMissing(const std::string& path);

// Ends the calling process at once, as SIGKILL does: nothing is flushed, no
// handler or destructor runs. For the kill points of tests.
[[noreturn]] void KillNow();

}  // namespace freshen
