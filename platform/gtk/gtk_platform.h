#pragma once
// The platform on GTK 3 + WebKitGTK 4.1. This header includes neither: the
// application and the window tests use it without GUI headers.

#include <memory>
#include <string>

#include "platform/platform.h"

namespace freshen::platform {

class GtkPlatform : public Platform {
 public:
  // Connects to the display; false when there is none. Call once, before any
  // GtkPlatform is made, on the thread that becomes the UI thread.
  static bool InitDisplay(int* argc, char*** argv);

  GtkPlatform();
  ~GtkPlatform() override;

  std::unique_ptr<Window> CreateHostWindow(WindowEvents& events, const Rect& clientSize) override;
  std::unique_ptr<Window> CreatePageWindow(Window& parent, WindowEvents& events, BrowserEvents& browserEvents,
                                           const Rect& rect) override;
  BoxAnswer MessageBox(Window* owner, const MessageBoxSpec& box) override;
  void RunLoop() override;
  void PostQuit(int exitCode) override;
  bool QuitPosted() const override { return quitPosted_; }
  int ExitCode() const override { return exitCode_; }
  bool RunUntil(const std::function<bool()>& done, int timeoutMs) override;
  Status StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingDirectory) override;

 protected:
  Status OpenUriImpl(const std::string& uri) override;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  bool quitPosted_ = false;
  int exitCode_ = 0;
};

}  // namespace freshen::platform
