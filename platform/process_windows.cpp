// Starting a program on Windows: CreateProcessW with one command line quoted
// so that the program's C runtime (CommandLineToArgvW rules) splits it back into
// exactly `args`; no handle of the client is inherited. Windows has no exec:
// ExecProgram starts the program, waits for it and ends the client with its
// exit code, so scripts see the program's status as they would on Linux.

#include <windows.h>

#include <cstdio>
#include <optional>

#include "platform/process.h"
#include "platform/windows_command_line.h"
#include "services/wide_path.h"

namespace freshen::platform {
namespace {

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// Starts the program; on failure `failure` says why, with the shell's exit code for it.
std::optional<Started> Start(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workingDirectory, ExecFailure& failure) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = ToWide(QuoteCommandLine(argv));
  const std::wstring application = LongPath(program);
  const std::wstring folder = workingDirectory.empty() ? std::wstring() : WindowsPath(workingDirectory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The application name is given, so the first word of the command line is never searched on PATH.
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    const DWORD error = ::GetLastError();
    failure.exitCode = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
    failure.cause = "cannot start " + program + ": " + SystemErrorText(error);
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  return Started{info.hProcess, info.dwProcessId};
}

}  // namespace

Result<int> SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory) {
  ExecFailure failure{};
  const auto started = Start(program, args, workingDirectory, failure);
  if (!started) return Status::Fail(failure.cause);
  ::CloseHandle(started->process);
  return static_cast<int>(started->id);
}

ExecFailure ExecProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingDirectory) {
  std::fflush(nullptr);
  ExecFailure failure{};
  const auto started = Start(program, args, workingDirectory, failure);
  if (!started) return failure;
  // Ctrl-C reaches the program as well (one console); the client waits for it and keeps quiet.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::WaitForSingleObject(started->process, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started->process, &code);
  ::CloseHandle(started->process);
  std::fflush(nullptr);
  ::ExitProcess(code);
}

}  // namespace freshen::platform
