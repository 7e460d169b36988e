#pragma once
// How this client process was started, and the verifying client that a page's
// verify request starts in its place. A run's worker is never restarted inside
// one process: a verify run is a new process.

#include <string>
#include <vector>

#include "engine/update_context.h"

namespace freshen {

inline constexpr char kVerifyOption[] = "--verify";

struct ClientStart {
  RunMode mode = RunMode::kUpdate;
  std::vector<std::string> arguments;  // the command line after the program name, word by word
};

// The start of a windowed client from its arguments (argv[1..]): kVerify when
// kVerifyOption comes before any "--".
ClientStart ClientStartFrom(const std::vector<std::string>& arguments);

// The arguments of the verifying client: kVerifyOption, then this client's own
// arguments word by word (launch keys and values spanning several words stay
// as they were), without a kVerifyOption of their own before "--".
std::vector<std::string> VerifyArguments(const ClientStart& start);

// This program's own file: ModuleDirectory() and the name /proc/self/exe
// leads to.
std::string OwnProgramPath();

}  // namespace freshen
