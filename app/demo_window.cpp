// freshen-demo-window SCREENSHOT.png: the demo's window step where nobody can
// press a button (under Xvfb). It runs the real client on the display it is
// given, waits until the page shows the finished update, saves a screenshot,
// presses the page's Start button and lets the hand-over start the program.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/host_dialog.h"
#include "app/startup.h"
#include "platform/gtk/gtk_platform.h"

namespace {

constexpr int kWaitMs = 60000;

// The page's answer to `script`, once it arrives.
std::string Evaluate(freshen::platform::Platform& platform, freshen::PageDialog& page, const std::string& script) {
  auto result = std::make_shared<std::optional<std::string>>();
  page.window()->browser()->Evaluate(script, [result](std::string text) { *result = std::move(text); });
  platform.RunUntil([&] { return result->has_value(); }, kWaitMs);
  return result->value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: freshen-demo-window SCREENSHOT.png\n", stderr);
    return 2;
  }
  const std::string screenshot = argv[1];
  if (!freshen::platform::GtkPlatform::InitDisplay(&argc, &argv)) {
    std::fputs("freshen-demo-window: no display\n", stderr);
    return 2;
  }
  const freshen::Startup startup(freshen::ProblemEcho::kLogOnly);
  int status = 1;
  {
    freshen::platform::GtkPlatform platform;
    freshen::HostDialog host(platform, startup.settings());
    if (host.Create()) {
      host.window()->Show(freshen::platform::ShowCommand::kShow);
      freshen::PageDialog& page = host.page();
      bool finished = false;
      for (int round = 0; round < kWaitMs / 100 && !finished; ++round) {
        const std::string state = Evaluate(platform, page, "document.body.dataset.state");
        finished = state == "finished" || state == "failed";
        if (!finished) platform.RunUntil([] { return false; }, 100);
      }
      std::printf("page state: %s\n", Evaluate(platform, page, "document.body.dataset.state").c_str());
      platform.RunUntil([] { return false; }, 500);  // let the last state paint
      if (freshen::Status saved = host.window()->SaveSnapshot(screenshot); saved) {
        std::printf("screenshot: %s\n", screenshot.c_str());
      } else {
        std::fprintf(stderr, "freshen-demo-window: %s\n", saved.cause().c_str());
      }
      std::printf("pressing Start\n");
      std::fflush(stdout);
      Evaluate(platform, page, "document.getElementById('start').click(); 'pressed'");
      status = platform.RunUntil([&] { return platform.QuitPosted(); }, kWaitMs) ? 0 : 1;
    }
  }
  return status;
}
