#pragma once
// `freshen --headless`: one whole update run without a window, then, with
// --launch, the program in freshen's place. Exit statuses: README.md's table
// (ui/run_end.h).

#include <string>
#include <vector>

#include "engine/update_context.h"

namespace freshen {

struct HeadlessOptions {
  bool launch = false;
  bool help = false;
  bool version = false;
  RunMode mode = RunMode::kUpdate;            // --verify: kVerify
  std::vector<std::string> programArguments;  // after "--", word by word
  std::string error;                          // an unknown option; empty when all were understood
};

// The options in `arguments` (argv[1..]); words that are not options are left
// to the launch parameters.
HeadlessOptions ParseHeadlessOptions(const std::vector<std::string>& arguments);

int RunHeadless(int argc, char** argv);

}  // namespace freshen
