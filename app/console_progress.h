#pragma once
// Shows an update run on stderr. On a terminal: one line, redrawn in place,
// with the whole update's bytes (or the step's while no total is known), the
// file of a per-file update, the speed and the time left, cut to the
// terminal's width so it never wraps. Elsewhere: plain lines. A line saying
// what a step achieved comes only when that step succeeded.

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "engine/update_sink.h"

namespace freshen {

// The width of the terminal on `fd` (TIOCGWINSZ, else $COLUMNS, else 80; on
// Windows the console's window); 0 when `fd` is no terminal. In app/terminal*.cpp.
int TerminalColumns(int fd);

// `text` cut to at most `columns` characters (UTF-8 sequences kept whole);
// a cut name keeps its end behind "...".
std::string FitColumns(const std::string& text, int columns);
std::string FitTail(const std::string& text, int columns);

// Bytes as a person reads them: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string HumanBytes(uint64_t bytes);

class ConsoleProgress : public UpdateSink, public Notifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `columns`: the terminal's width, 0 when `out` is no terminal.
  ConsoleProgress(std::FILE* out, int columns, Clock clock = std::chrono::steady_clock::now);

  // Each transfer is announced when it starts ("fetching NAME", with "(i/n)"
  // for a file of a per-file update); the terminal's line follows its bytes;
  // "package NAME fetched" and "package NAME unpacked" follow those steps
  // when they succeeded.
  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult& result) override;
  // Headless mode has nobody to wait for: the notice is printed and the run goes on.
  void ShowNotice(const std::string& text) override;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    uint64_t moved;
  };

  void Count(const ProgressEvent& event);
  void Draw(const ProgressEvent& event);
  std::string Line(const ProgressEvent& event) const;
  void EndLine();

  std::FILE* out_;
  int columns_;
  Clock clock_;
  std::mutex mutex_;
  uint64_t moved_ = 0;      // bytes of every transfer seen, for the speed
  uint64_t stepMoved_ = 0;  // of these, the running step's
  std::deque<Sample> samples_;
  std::chrono::steady_clock::time_point drawnAt_{};
  bool lineOpen_ = false;
};

}  // namespace freshen
