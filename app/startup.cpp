#include "app/startup.h"

#include <unistd.h>

#include <cstdio>

#include "services/log_line.h"

namespace freshen {

Startup::Startup(ProblemEcho echo) : location_(GetSettingsLocation()) {
  LogLine::Instance().EchoToStderr(echo == ProblemEcho::kStderr ? StderrEcho::kProblems : StderrEcho::kNone);
  settings_.Load(location_);
  StartupService(location_, static_cast<uint32_t>(::getpid()), settings_);
  // A misspelt key is worth a line on the terminal even when the window tells the rest.
  if (echo == ProblemEcho::kLogOnly) {
    for (const std::string& warning : settings_.warnings)
      std::fprintf(stderr, "freshen: settings: %s\n", warning.c_str());
  }
}

}  // namespace freshen
