#pragma once
// The values the client is started with: the whole command line and three
// values found in it after fixed keys, each ended by kValueTerminator. Nothing
// in the client reads them after start-up; they are kept for the target
// program's side of the hand-over.

#include <string>

namespace freshen {

inline constexpr char kFirstKey[] = "-u=";
inline constexpr char kSecondKey[] = "-srv=";
inline constexpr char kThirdKey[] = "-ses=";

struct LaunchParams {
  std::string firstValue;
  std::string commandLine;
  std::string secondValue;
  std::string thirdValue;
  std::string spareValue;  // never assigned

  void Parse(const std::string& text);
};

// The text after the first occurrence of `key` up to the next kValueTerminator;
// empty when the key or the terminator is missing. Exact, not trimmed.
std::string ExtractValue(const std::string& text, const std::string& key);

// The arguments after the program name, joined by single spaces.
std::string JoinCommandLine(int argc, char** argv);

}  // namespace freshen
