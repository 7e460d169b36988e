#pragma once
// The process's one log sink. Safe to call from any thread.
// Lines go to a rotating file (freshen.log in the parent of the staging
// directories, or the user's state directory) and to stderr when
// FRESHEN_LOG_STDERR=1. Nothing in the program reads them back.

#include <atomic>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace freshen {

enum class LogLevel { kInfo, kWarning, kError };

enum class StderrEcho {
  kNone,
  kWarnings,  // warnings only: a run's errors reach the person once, in its summary
  kProblems,  // warnings and errors
};

class LogLine {
 public:
  static LogLine& Instance();

  void Write(const std::string& line) { Write(LogLevel::kInfo, line); }
  void Write(LogLevel level, const std::string& line);

  // Where the log file is (empty when no file could be opened).
  const std::string& FilePath() const { return filePath_; }

  // Which lines also go to stderr as "freshen: LEVEL: TEXT" (headless mode),
  // whatever FRESHEN_LOG_STDERR says. Any thread.
  void EchoToStderr(StderrEcho echo) { echo_.store(echo); }

 private:
  LogLine();
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<StderrEcho> echo_{StderrEcho::kNone};
  std::string filePath_;
};

inline void LogInfo(const std::string& line) { LogLine::Instance().Write(LogLevel::kInfo, line); }
inline void LogWarning(const std::string& line) { LogLine::Instance().Write(LogLevel::kWarning, line); }
inline void LogError(const std::string& line) { LogLine::Instance().Write(LogLevel::kError, line); }

}  // namespace freshen
