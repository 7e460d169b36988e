/*
 * Builds a single command-line string from argv and pulls launch values out of it by substring
 * search.
 */
#include "app/launch_params.h"

#include "ui/page_protocol.h"

namespace freshen {

void LaunchParams::Parse(const std::string& text) {
  commandLine = text;
  firstValue = ExtractValue(text, kFirstKey);
  secondValue = ExtractValue(text, kSecondKey);
  thirdValue = ExtractValue(text, kThirdKey);
}

// Only the first occurrence counts, and a key inside a longer argument still matches.
std::string ExtractValue(const std::string& text, const std::string& key) {
  const size_t found = text.find(key);
  if (found == std::string::npos) return {};
  const size_t start = found + key.size();
  const size_t end = text.find(kValueTerminator, start);
  if (end == std::string::npos) return {};
  return text.substr(start, end - start);
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  // Starts at 1 to skip the program name; nothing is quoted, so an argument that contains spaces
  // cannot be told apart afterwards.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace freshen
