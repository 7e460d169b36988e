#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace freshen::platform {
namespace {

std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> Words(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

bool IsCatchable(int signal) { return signal != SIGKILL && signal != SIGSTOP; }

// close_range() where the kernel has it (5.11 on), else one by one.
void MarkDescriptorsAbove2CloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

}  // namespace

Result<int> SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory) {
  std::vector<std::string> words = Words(program, args);
  std::vector<char*> argv = Argv(words);

  // The child starts clean whatever this process blocks or ignores: GLib, the
  // headless signal thread and libraries all change both.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  // Every descriptor of the client is opened close-on-exec; this catches those
  // that libraries open without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return Status::Fail("cannot start " + program + ": " + std::strerror(error));
  return static_cast<int>(child);
}

ExecFailure ExecProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingDirectory) {
  std::error_code ec;
  const std::string path =
      program.empty() || program.front() == '/' ? program : std::filesystem::absolute(program, ec).string();
  std::vector<std::string> words = Words(program, args);
  std::vector<char*> argv = Argv(words);

  const int previousFolder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
    const int error = errno;
    if (previousFolder >= 0) ::close(previousFolder);
    return {126, "cannot start " + program + ": cannot enter " + workingDirectory + ": " + std::strerror(error)};
  }
  // Close-on-exec rather than closed: should the exec fail, the client keeps them.
  MarkDescriptorsAbove2CloseOnExec();
  // The exec resets caught signals by itself; ignored ones stay ignored unless reset.
  std::vector<std::pair<int, struct sigaction>> ignored;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (!IsCatchable(signal) || ::sigaction(signal, nullptr, &action) != 0) continue;
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) {
      ignored.emplace_back(signal, action);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      ::sigaction(signal, &standard, nullptr);
    }
  }
  sigset_t none;
  sigset_t previousMask;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &previousMask);
  // Buffered output of the client (stdout, the log) would vanish with the exec.
  std::fflush(nullptr);

  ::execve(path.c_str(), argv.data(), environ);

  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  for (const auto& [signal, action] : ignored) ::sigaction(signal, &action, nullptr);
  if (previousFolder >= 0) {
    if (!workingDirectory.empty()) static_cast<void>(::fchdir(previousFolder));
    ::close(previousFolder);
  }
  std::string cause = "cannot start " + program + ": " + std::strerror(error);
  if (error == ENOENT && std::filesystem::exists(path, ec)) {
    // The file is there: what is missing is its interpreter or loader.
    return {126, cause + " (its interpreter or loader is missing)"};
  }
  return {error == ENOENT ? 127 : 126, std::move(cause)};
}

}  // namespace freshen::platform
