// Shared main: libcurl's global state is set up once before any thread, as the
// programs do, and every test's cache folder (log, staging) lives in a temporary
// folder instead of the user's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "services/transfer_library.h"
#include "tests/support/temp_tree.h"

int main(int argc, char** argv) {
  const freshen::TransferLibraryScope transfers;
  // Static, made before the log: it is removed after the log file closes (Windows keeps an open file).
  static const freshen::testing::TempTree cache;
#ifdef _WIN32
  ::_putenv_s("LOCALAPPDATA", cache.Root().c_str());
#else
  ::setenv("XDG_CACHE_HOME", cache.Root().c_str(), 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Under LeakSanitizer (make asan): the desktop's own libraries keep caches for the
// life of the process when a real window runs; those are not freshen's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n";
}
