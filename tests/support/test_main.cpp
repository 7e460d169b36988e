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
