/*
 * Runs a program directly with posix_spawn, giving it this process's environment overlaid with the
 * caller's entries, stdin from /dev/null, and stdout and stderr sent to two files in a temporary
 * folder. It waits for the program to end, then reads both files back into the ProgramResult.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/temp_tree.h"

extern char** environ;

namespace freshen::testing {

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) {
  // argv[0] is the program itself; the strings in argvText own the text that the char* pointers in
  // argv point into, so they must outlive the spawn.
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argvText) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped; for the rest, the name is everything before the first '=' and
  // the value everything after it.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // A caller's entry replaces an inherited variable with the same name.
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  TempTree logs;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logs.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, logs.Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so `program` must be a path to the file.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  // On a failed spawn, exitCode stays -1 and out and err stay empty.
  if (spawned != 0) return result;
  int status = 0;
  // A child killed by a signal leaves exitCode at -1, but whatever it wrote is still read back.
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = logs.Read("out");
  result.err = logs.Read("err");
  return result;
}

}  // namespace freshen::testing
