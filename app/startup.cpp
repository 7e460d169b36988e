#include "app/startup.h"

#include <unistd.h>

#include "services/log_line.h"

namespace freshen {

Startup::Startup(ProblemEcho echo) : location_(GetSettingsLocation()) {
  LogLine::Instance().EchoToStderr(echo == ProblemEcho::kStderr ? StderrEcho::kProblems : StderrEcho::kNone);
  settings_.Load(location_);
  StartupService(location_, static_cast<uint32_t>(::getpid()), settings_);
}

}  // namespace freshen
