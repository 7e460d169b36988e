#pragma once
// freshen's own command-line options, for both front ends. Words it does not
// know (the launch keys, which are read from the raw command line, and anything
// else that is no "--" option) pass through untouched; everything after "--"
// belongs to the program that --launch starts.

#include <optional>
#include <string>
#include <vector>

#include "engine/update_context.h"

namespace freshen {

enum class FrontEnd { kWindow, kHeadless };

struct ClientOptions {
  FrontEnd frontEnd = FrontEnd::kWindow;  // --headless; --check and --json have no window either
  RunMode mode = RunMode::kUpdate;        // --verify: kVerify
  bool launch = false;
  bool check = false;
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> programArguments;  // after "--", word by word
  std::vector<std::string> passedThrough;     // words before "--" that are not freshen's options, in order
  std::string error;                          // for a person; empty when the line is usable
};

// `arguments` is argv[1..]. Options are matched by their whole name; an
// unknown "--" option, an option given a value it does not take, and options
// that contradict each other set `error`. In the window, the toolkit's own
// options (--display and the like) are accepted and left to it.
ClientOptions ParseClientOptions(const std::vector<std::string>& arguments);

// The text of --help.
extern const char kUsageText[];

// What a run answers from its options alone, before any update, in every build:
// an option in error (its message and the usage status), --help, or --version
// (`version`, the program's). The exit status when one of them applies.
std::optional<int> AnswerFromOptions(const ClientOptions& options, const char* version);

}  // namespace freshen
