/*
 * Sets up the process-wide spdlog logger once and sends each Write to it, with an optional stderr
 * echo. The constructor runs at the first Instance() call; it adds a rotating file sink only if
 * the cache folder can be created and the sink opens, then a stderr sink when FRESHEN_LOG_STDERR
 * is "1". Write logs at the matching level, then reads the atomic echo setting, which EchoToStderr
 * may change at any time.
 */
#include "services/log_line.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "services/paths.h"

namespace freshen {
namespace {

// A file rotates at 1 MiB, and at most three files are kept.
constexpr size_t kMaxLogBytes = 1 << 20;
constexpr size_t kLogFiles = 3;

// spdlog opens its files with plain fopen ("ab"), so a started program would
// inherit the log; every (re)open of a rotation marks the descriptor.
spdlog::file_event_handlers CloseOnExecHandlers() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
#ifndef _WIN32  // Windows starts programs without inheriting any handle
    // F_GETFD is read first so that the descriptor's other flags are kept when FD_CLOEXEC is
    // added.
    if (file) ::fcntl(::fileno(file), F_SETFD, ::fcntl(::fileno(file), F_GETFD) | FD_CLOEXEC);
#else
    (void)file;
#endif
  };
  return handlers;
}

}  // namespace

LogLine& LogLine::Instance() {
  // A function-local static is built once, even when several threads make the first call together.
  static LogLine instance;
  return instance;
}

LogLine::LogLine() {
  std::vector<spdlog::sink_ptr> sinks;
  std::error_code ec;
  const std::filesystem::path folder = PathFromUtf8(CacheRoot());
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    try {
      filePath_ = Utf8FromPath(folder / "freshen.log");
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath_, kMaxLogBytes, kLogFiles, false,
                                                                             CloseOnExecHandlers()));
    } catch (const spdlog::spdlog_ex&) {
      filePath_.clear();  // an unwritable cache folder must not stop the client
    }
  }
  const char* toStderr = std::getenv("FRESHEN_LOG_STDERR");
  if (toStderr && std::string(toStderr) == "1") {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  // With neither sink the logger has no sinks and drops every line.
  logger_ = std::make_shared<spdlog::logger>("freshen", sinks.begin(), sinks.end());
  logger_->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l: %v");
  // Info and every level above it are flushed at once, so a line is on disk as soon as Write
  // returns.
  logger_->flush_on(spdlog::level::info);
}

void LogLine::Write(LogLevel level, const std::string& line) {
  switch (level) {
    case LogLevel::kInfo: logger_->info(line); break;
    case LogLevel::kWarning: logger_->warn(line); break;
    case LogLevel::kError: logger_->error(line); break;
  }
  const StderrEcho echo = echo_.load();
  // Warnings are echoed under kWarnings and kProblems, errors only under kProblems; info lines are
  // never echoed.
  const bool echoed = (level == LogLevel::kWarning && echo != StderrEcho::kNone) ||
                      (level == LogLevel::kError && echo == StderrEcho::kProblems);
  if (echoed) std::fprintf(stderr, "freshen: %s: %s\n", level == LogLevel::kError ? "error" : "warning", line.c_str());
}

}  // namespace freshen
