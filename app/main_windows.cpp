// Entry point of the Windows build: headless mode (--headless, --check, --json),
// --help and --version; the window is not there yet (docs/windows.md). The
// arguments arrive as UTF-16 and go on as UTF-8.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/client_options.h"
#include "app/headless.h"
#include "services/wide_path.h"
#include "ui/run_end.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(freshen::ToUtf8(argv[i]));
  const freshen::ClientOptions options = freshen::ParseClientOptions(arguments);
  if (const std::optional<int> status = freshen::AnswerFromOptions(options, FRESHEN_VERSION)) return *status;
  if (options.frontEnd == freshen::FrontEnd::kHeadless) return freshen::RunHeadless(options);
  std::fputs("freshen: this Windows build has no window yet; run with --headless\n", stderr);
  return freshen::kExitUsage;
}
