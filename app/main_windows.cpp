// Entry point of the Windows build: headless mode only, until the Windows window
// exists (docs/windows.md). The arguments arrive as UTF-16 and go on as UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.h"
#include "services/wide_path.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(freshen::ToUtf8(argv[i]));
  bool headless = false;
  for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
    if (arguments[i] == "--headless" || arguments[i] == "--help" || arguments[i] == "--version") headless = true;
  }
  if (!headless) {
    std::fputs("freshen: this Windows build has no window yet; run with --headless\n", stderr);
    return 2;
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return freshen::RunHeadless(argc, pointers.data());
}
