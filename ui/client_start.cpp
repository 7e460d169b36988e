/*
 * Reads how this client was started from its argument words, rebuilds those words for a verifying
 * client, and finds this program's own file so that new process can be started.
 */
#include "ui/client_start.h"

#include <filesystem>

#include "services/paths.h"

namespace freshen {

ClientStart ClientStartFrom(const std::vector<std::string>& arguments) {
  ClientStart start;
  start.arguments = arguments;
  for (const std::string& word : arguments) {
    if (word == "--") break;
    if (word == kVerifyOption) start.mode = RunMode::kVerify;
  }
  return start;
}

std::vector<std::string> VerifyArguments(const ClientStart& start) {
  std::vector<std::string> words = {kVerifyOption};
  bool options = true;
  for (const std::string& word : start.arguments) {
    if (word == "--") options = false;
    // Only a kVerifyOption before "--" is dropped, so ["--verify", "a", "--", "--verify"] becomes
    // ["--verify", "a", "--", "--verify"]: the leading option is re-added and the one after "--"
    // is kept.
    if (options && word == kVerifyOption) continue;
    words.push_back(word);
  }
  return words;
}

std::string OwnProgramPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a name the link itself still runs this very program.
  if (ec || !self.has_filename()) return "/proc/self/exe";
  return ModuleDirectory() + self.filename().string();
}

}  // namespace freshen
