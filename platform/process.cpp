#include "platform/process.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstring>

extern char** environ;

namespace freshen::platform {

Status SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory, int* pid) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Status::Fail("cannot start " + program + ": " + std::strerror(error));
  if (pid) *pid = child;
  return Status::Ok();
}

}  // namespace freshen::platform
