// Entry point. The window comes with the GTK client; until then only the
// headless mode runs.
#include <cstdio>
#include <cstring>

#include "app/headless.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--headless") == 0 || std::strcmp(argv[i], "--help") == 0 ||
        std::strcmp(argv[i], "--version") == 0) {
      return freshen::RunHeadless(argc, argv);
    }
  }
  std::fputs("freshen: the window is not built yet; run with --headless\n", stderr);
  return 2;
}
