// Shared main: libcurl's global state is set up once before any thread, as the
// programs do, and every test's cache folder (log, staging) lives in a temporary
// folder instead of the user's.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_tree.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  freshen::testing::TempTree cache;
  ::setenv("XDG_CACHE_HOME", cache.Root().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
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
