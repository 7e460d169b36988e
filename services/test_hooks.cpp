/*
 * Acts on the test-hook environment variables at a named point, reading them again on each call;
 * the kill variable is checked before the pause ones.
 */
#include "services/test_hooks.h"

#include "services/file_io.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace freshen {

void TestHookPoint(const char* point) {
  const char* kill = std::getenv("FRESHEN_TEST_KILL_AT");
  if (kill && std::strcmp(kill, point) == 0) KillNow();
  const char* pause = std::getenv("FRESHEN_TEST_PAUSE_AT");
  const char* dir = std::getenv("FRESHEN_TEST_PAUSE_DIR");
  if (!pause || !dir || std::strcmp(pause, point) != 0) return;
  const std::string folder = std::string(dir) + "/";
  // The process id is written first, so a test can see which process waits.
  std::ofstream(folder + "paused") << ::getpid() << "\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polls every 20 ms and stops after a minute even without "go"; the process then goes on.
  while (::access((folder + "go").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace freshen
