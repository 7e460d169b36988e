#pragma once
// For the tests that run under Wine: a temporary folder per test (removed
// afterwards), files read and written through the wide API, and a file held
// open the way a running program holds its image (no delete sharing), so that
// Windows refuses to replace it.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/install_root.h"
#include "services/wide_path.h"

namespace freshen::testing {

class WindowsTempFolder {
 public:
  WindowsTempFolder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    static int counter = 0;
    root_ = ToUtf8(std::wstring(temp, length)) + "freshen-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "/";
    std::replace(root_.begin(), root_.end(), '\\', '/');
    ::CreateDirectoryW(LongPath(root_).c_str(), nullptr);
  }
  ~WindowsTempFolder() {
    // From the folder above: RemoveTree takes plain names only.
    const std::string root = root_.substr(0, root_.size() - 1);
    const size_t slash = root.rfind('/');
    if (auto parent = InstallRoot::Open(root.substr(0, slash))) (void)parent->RemoveTree(root.substr(slash + 1));
  }
  WindowsTempFolder(const WindowsTempFolder&) = delete;
  WindowsTempFolder& operator=(const WindowsTempFolder&) = delete;

  const std::string& Root() const { return root_; }  // ends with "/"

  // Writes `content` to `name` below the root, making the folders on the way.
  void Write(const std::string& name, const std::string& content) const {
    std::string walked;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      ::CreateDirectoryW(LongPath(root_ + name.substr(0, slash)).c_str(), nullptr);
    }
    HANDLE file = ::CreateFileW(LongPath(root_ + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
    ::CloseHandle(file);
  }

  // The content of `name` below the root; "<missing>" when it cannot be read.
  std::string Read(const std::string& name) const {
    HANDLE file = ::CreateFileW(LongPath(root_ + name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    ::CloseHandle(file);
    return content;
  }

 private:
  std::string root_;
};

// Holds a file open as a running program holds its image: reading shared,
// deleting and renaming not.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : handle_(::CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
  ~HeldOpen() { Close(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// The file-system calls of an InstallRoot, as "call name" lines; read from
// another thread while the calls go on.
class TraceLines : public FsTrace {
 public:
  void Record(std::string_view call, std::string_view name) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(call) + " " + std::string(name));
  }
  bool Saw(std::string_view call) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.rfind(std::string(call) + " ", 0) == 0) return true;
    }
    return false;
  }
  // Waits until `call` was recorded; false after `limit`.
  bool WaitFor(std::string_view call, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Saw(call)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace freshen::testing
