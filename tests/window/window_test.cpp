// The real client windows on GTK + WebKitGTK (run under a private Xvfb by
// run-under-xvfb): a real update from a loopback server, the page read back
// through script calls, clicks on its links, and packets over the real socket.
// Only message boxes and the desktop's link opener are recorded instead of shown.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "app/host_dialog.h"
#include "platform/gtk/gtk_platform.h"
#include "tests/support/held_lock.h"
#include "tests/support/noise.h"
#include "tests/support/release_fixture.h"
#include "tests/ui/packet_client.h"
#include "tests/window/close_request.h"
#include "ui/command_packet.h"
#include "ui/page_location.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

using platform::BoxAnswer;
using platform::MessageBoxSpec;

constexpr int kWaitMs = 20000;  // an upper bound for anything to happen, never a measure

class RecordingGtkPlatform : public platform::GtkPlatform {
 public:
  BoxAnswer MessageBox(platform::Window*, const MessageBoxSpec& box) override {
    boxes.push_back(box.text);
    return box.buttons == platform::BoxButtons::kOk ? BoxAnswer::kOk : BoxAnswer::kNo;
  }
  std::vector<std::string> boxes;
  std::vector<std::string> opened;

 protected:
  Status OpenUriImpl(const std::string& uri) override {
    opened.push_back(uri);
    return Status::Ok();
  }
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::GtkPlatform::InitDisplay(nullptr, nullptr)) << "no display: run under run-under-xvfb";
  }

  WindowTest() {
    const std::string runtime = release.tree.Root() + "run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    release.settings.pageUrl = BundledPageUrl(std::string(FRESHEN_BUILD_DIR) + "/");
  }

  ~WindowTest() override {
    host.reset();
    // Let the web view's last events run before the next test's windows come.
    platform->RunUntil([] { return false; }, 50);
  }

  // A page of the test's own that records every call it receives in `calls`.
  void UseRecordingPage(const std::string& body = {}) {
    release.tree.File("page/record.html",
                      "<!doctype html><meta charset=utf-8><script>window.calls=[];"
                      "function progress(p){calls.push('progress:'+p)}"
                      "function currentFile(f){calls.push('file:'+f)}"
                      "function updateFinished(){if(!calls.includes('finished'))calls.push('finished')}"
                      "</script><body>" +
                          body + "</body>");
    release.settings.pageUrl = "file://" + release.tree.Path("page/record.html");
  }

  void Open() {
    host = std::make_unique<HostDialog>(*platform, release.settings);
    ASSERT_TRUE(host->Create());
    host->window()->Show(platform::ShowCommand::kShow);
  }

  PageDialog& page() { return host->page(); }

  // The text of a script's result, once it arrives.
  std::string Evaluate(const std::string& script) {
    auto result = std::make_shared<std::optional<std::string>>();
    page().window()->browser()->Evaluate(script, [result](std::string text) { *result = std::move(text); });
    platform->RunUntil([&] { return result->has_value(); }, kWaitMs);
    return result->value_or("<no result>");
  }

  // Waits until the page of the settings has loaded (the view's first document,
  // about:blank, is "complete" too).
  bool WaitForPage() {
    return WaitForScript("String(document.readyState === 'complete' && location.href === " +
                             platform::JsonString(release.settings.pageUrl) + ")",
                         "true");
  }

  // A script giving "true" when the element `id` shows its whole text: on
  // screen, nothing cut off sideways or by an ellipsis, and what does not fit
  // in height can be scrolled to.
  static std::string ShownWhole(const std::string& id) {
    return "(() => { const e = document.getElementById('" + id +
           "'); const s = getComputedStyle(e);"
           " return String(e.offsetHeight > 0 && e.scrollWidth <= e.clientWidth && s.textOverflow !== 'ellipsis' &&"
           " (e.scrollHeight <= e.clientHeight || s.overflowY === 'auto')); })()";
  }

  // Evaluates `script` until it gives `expected`.
  bool WaitForScript(const std::string& script, const std::string& expected) {
    for (int round = 0; round < kWaitMs / 50; ++round) {
      if (Evaluate(script) == expected) return true;
      if (platform->QuitPosted()) return false;
      platform->RunUntil([] { return false; }, 50);
    }
    return false;
  }

  ReleaseFixture release;
  std::unique_ptr<RecordingGtkPlatform> platform = std::make_unique<RecordingGtkPlatform>();
  std::unique_ptr<HostDialog> host;
};

TEST_F(WindowTest, ClientShowsThePageFinishesAndEndsOnTheCloseCommand) {
  release.Publish({{"readme.txt", "hello"}, {"data/a.bin", Noise(64 * 1024)}});
  Open();
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "finished"));
  EXPECT_TRUE(host->IsUpdateFinished());
  EXPECT_EQ(Evaluate("document.getElementById('percent').textContent"), "100");
  EXPECT_EQ(Evaluate("document.getElementById('status').textContent"), "Your program is up to date.");
  EXPECT_EQ(release.tree.Read("app/readme.txt"), "hello");

  // The screenshot of the README: taken once the finished state has painted.
  platform->RunUntil([] { return false; }, 400);
  const std::string artifacts = FRESHEN_BUILD_DIR "/artifacts";
  std::filesystem::create_directories(artifacts);
  const Status saved = host->window()->SaveSnapshot(artifacts + "/window.png");
  EXPECT_TRUE(saved.ok()) << saved.cause();
  EXPECT_GT(std::filesystem::file_size(artifacts + "/window.png"), 1000u);

  Evaluate("document.getElementById('close').click(); 'clicked'");
  EXPECT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_FALSE(page().run().hasWorker());
  EXPECT_TRUE(platform->boxes.empty()) << "closing after the update asks nothing";
}

TEST_F(WindowTest, WindowManagersCloseRequestAsksWhileTheUpdateRunsAndNotAfter) {
  release.Publish({{"readme.txt", "hi"}});
  // The manifest is held back until the first close request has been answered.
  auto held = std::make_shared<std::atomic<bool>>(true);
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> held;
    ~LetGo() { *held = false; }
  } letGo{held};
  const std::string manifest = release.tree.Read("server/manifest.txt");
  release.server.Handle("/manifest.txt", [held, manifest](const httplib::Request&, httplib::Response& response) {
    for (int i = 0; i < kWaitMs / 10 && held->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    response.set_content(manifest, "text/plain");
  });
  Open();
  ASSERT_TRUE(WaitForPage());

  ASSERT_TRUE(SendCloseRequest(kHostTitle));
  ASSERT_TRUE(platform->RunUntil([&] { return !platform->boxes.empty(); }, kWaitMs));
  EXPECT_EQ(platform->boxes, std::vector<std::string>{kSecondCloseText});
  EXPECT_FALSE(platform->QuitPosted()) << "No keeps the client";
  EXPECT_TRUE(host->window()->IsVisible());

  *held = false;
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
  ASSERT_TRUE(SendCloseRequest(kHostTitle));
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_EQ(platform->boxes.size(), 1u) << "once the update has ended nothing is asked";
}

TEST_F(WindowTest, PageReceivesProgressTheCurrentFileAndTheFinishedCall) {
  // The package waits until the page has loaded, so no call is sent before it can listen.
  auto pageReady = std::make_shared<std::atomic<bool>>(false);
  release.Publish({{"big.bin", Noise(600 * 1024)}, {"b.txt", "bee"}});
  const std::string package = release.tree.Read("server/files/" + PackageName(1));
  release.server.Handle(
      "/files/" + PackageName(1), [pageReady, package](const httplib::Request&, httplib::Response& response) {
        for (int i = 0; i < kWaitMs / 10 && !pageReady->load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content_provider(package.size(), "application/zip",
                                      [package](size_t offset, size_t length, httplib::DataSink& sink) {
                                        const size_t piece = std::min<size_t>(length, 32 * 1024);
                                        sink.write(package.data() + offset, piece);
                                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                        return true;
                                      });
      });
  UseRecordingPage();
  Open();
  ASSERT_TRUE(WaitForPage());
  *pageReady = true;
  ASSERT_TRUE(WaitForScript("String(calls.includes('finished'))", "true"));

  const std::string calls = Evaluate("calls.join('\\n')");
  std::vector<int> percents;
  std::vector<std::string> files;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("progress:", 0) == 0) percents.push_back(std::stoi(line.substr(9)));
    if (line.rfind("file:", 0) == 0) files.push_back(line.substr(5));
  }
  ASSERT_GE(percents.size(), 2u) << calls;
  EXPECT_GE(percents.front(), 2) << calls;
  // Rising while the download runs; then the finished display repeats 100.
  for (size_t i = 1; i < percents.size(); ++i) {
    if (percents[i - 1] < 100) {
      EXPECT_GT(percents[i], percents[i - 1]) << calls;
    } else {
      EXPECT_EQ(percents[i], 100) << calls;
    }
  }
  EXPECT_EQ(percents.back(), 100) << calls;
  ASSERT_EQ(files.size(), 2u) << calls;
  EXPECT_NE(files[0].find(PackageName(1)), std::string::npos) << calls;

  // Any text reaches the page intact and runs nothing.
  const std::string hostile = "a\"b'c</script>\\n\n\u2028);window.hacked=1;(\"";
  page().script().Call(kFileScriptFunction, {hostile});
  EXPECT_TRUE(
      WaitForScript("String(calls[calls.length-1] === 'file:' + " + platform::JsonString(hostile) + ")", "true"));
  EXPECT_EQ(Evaluate("String(window.hacked)"), "undefined");
  // A function the page does not define is skipped without a trace.
  const int before = std::stoi(Evaluate("String(calls.length)"));
  page().script().Call("noSuchFunction", {"x"});
  page().script().Call(kFileScriptFunction, {"after"});
  ASSERT_TRUE(WaitForScript("calls[calls.length-1]", "file:after"));
  EXPECT_EQ(std::stoi(Evaluate("String(calls.length)")), before + 1);
}

TEST_F(WindowTest, StartLinkHandsOverToTheTargetWithTheUrlsArgumentsAndTheClientEnds) {
  release.Publish({{"readme.txt", "hi"}});
  release.tree.File("app/program",
                    "#!/bin/sh\npwd > started.tmp\nfor a in \"$@\"; do echo \"[$a]\" >> started.tmp; done\n"
                    "mv started.tmp started.txt\n");
  ::chmod(release.tree.Path("app/program").c_str(), 0755);
  UseRecordingPage("<a id=start href='#freshen:start?args=--mode \"two words\" last'>start</a>");
  Open();
  ASSERT_TRUE(WaitForScript("String(calls.includes('finished'))", "true"));

  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_FALSE(page().run().hasWorker());
  for (int i = 0; i < kWaitMs / 10 && !release.tree.Exists("app/started.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(release.tree.Read("app/started.txt"), release.tree.Root() + "app\n[--mode]\n[two words]\n[last]\n");
}

TEST_F(WindowTest, AFailedStartIsShownWholeOnTheBundledPageTheWindowStaysAndStartWorksAgain) {
  release.Publish({{"readme.txt", "hi"}});
  Open();
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "finished"));

  // No program in the installation: the start fails and the page says why.
  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(WaitForScript("String(document.getElementById('startError').textContent !== '')", "true"));
  const std::string shown = Evaluate("document.getElementById('startError').textContent");
  EXPECT_NE(shown.find("cannot start " + release.tree.Path("app/program")), std::string::npos) << shown;
  EXPECT_EQ(Evaluate(ShownWhole("startError")), "true");
  EXPECT_FALSE(platform->QuitPosted());
  EXPECT_TRUE(page().run().hasWorker());
  EXPECT_TRUE(host->window()->IsVisible());

  // However long the reason, none of it is cut off.
  const std::string longReason = "cannot start " + std::string(40, 'x') + "/" + std::string(300, 'y') +
                                 "/program: " + "No such file or directory, and more words to wrap over several lines";
  page().script().Call(kStartFailedScriptFunction, {longReason});
  ASSERT_TRUE(WaitForScript("document.getElementById('startError').textContent", longReason));
  EXPECT_EQ(Evaluate(ShownWhole("startError")), "true");

  // With the program in place the same link starts it and the client ends.
  release.tree.File("app/program", "#!/bin/sh\necho started > started.tmp\nmv started.tmp started.txt\n");
  ::chmod(release.tree.Path("app/program").c_str(), 0755);
  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  for (int i = 0; i < kWaitMs / 10 && !release.tree.Exists("app/started.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(release.tree.Read("app/started.txt"), "started\n");
  EXPECT_EQ(page().ExitStatus(), kExitCurrent);
}

TEST_F(WindowTest, LockedOutTheBundledPageShowsTheWholeReasonStartsNothingAndTheStatusIs3) {
  release.Publish({{"readme.txt", "hi"}});
  release.tree.File("app/program", "#!/bin/sh\necho started > started.txt\n");
  ::chmod(release.tree.Path("app/program").c_str(), 0755);
  HeldLock lock(release.AppDir());
  ASSERT_TRUE(lock.held());
  Open();
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "failed"));
  ASSERT_TRUE(page().run().outcome().has_value());
  const std::string reason = page().run().outcome()->reason;
  EXPECT_NE(reason.find("another freshen run"), std::string::npos) << reason;
  EXPECT_EQ(Evaluate("document.body.dataset.end"), "locked");
  EXPECT_EQ(Evaluate("document.getElementById('reason').textContent"), reason);
  EXPECT_EQ(Evaluate(ShownWhole("reason")), "true");

  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(
      WaitForScript("document.getElementById('startError').textContent", "the program was not started: " + reason));
  EXPECT_FALSE(platform->QuitPosted());
  Evaluate("document.getElementById('close').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_EQ(page().ExitStatus(), kExitLocked);
  EXPECT_FALSE(release.tree.Exists("app/started.txt"));
}

TEST_F(WindowTest, NewWindowsGoToTheDesktopOpenerAndOnlyForWebLinks) {
  release.Publish({{"readme.txt", "hi"}});
  UseRecordingPage("<a id=blank target=_blank href='https://example.com/target'>t</a>");
  Open();
  ASSERT_TRUE(WaitForPage());
  // One request per script run: the browser lets a script open one window at a time.
  Evaluate("window.open('file:///etc/passwd'); 'opened'");
  Evaluate("window.open('http://example.com/news'); 'opened'");
  ASSERT_TRUE(platform->RunUntil([&] { return !platform->opened.empty(); }, kWaitMs));
  // A link with a target arrives as a new-window navigation; the same rule applies.
  Evaluate("document.getElementById('blank').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->opened.size() >= 2; }, kWaitMs));
  EXPECT_EQ(platform->opened, (std::vector<std::string>{"http://example.com/news", "https://example.com/target"}));
  EXPECT_EQ(Evaluate("location.href"), release.settings.pageUrl) << "the page itself stays";
}

TEST_F(WindowTest, PacketsOverTheRealSocketHideShowAndFinishTheClient) {
  release.Publish({{"readme.txt", "hi"}});
  Open();
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
  platform::Window& window = *page().window();
  ASSERT_TRUE(window.IsVisible());
  const int fd = ConnectPacketSocket(page().packets().socketPath());
  ASSERT_GE(fd, 0) << page().packets().socketPath();

  SendFrame(fd, EncodeFrame(kShowHideCommand, {0, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return !window.IsVisible(); }, kWaitMs));
  EXPECT_EQ(platform->boxes, std::vector<std::string>{kPageHiddenText});

  SendFrame(fd, EncodeFrame(kShowHideCommand, {1, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return window.IsVisible(); }, kWaitMs));

  // A frame shorter than its length is refused; the valid hide behind it is the only one acted on.
  std::vector<uint8_t> wrongLength = EncodeFrame(kShowHideCommand, {0, 0});
  wrongLength[4] = 4;
  SendFrame(fd, wrongLength);
  SendFrame(fd, EncodeFrame(kShowHideCommand, {0, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return !window.IsVisible(); }, kWaitMs));
  EXPECT_EQ(platform->boxes.size(), 2u);

  // Finish from this connection: it is the finish channel, so the client hands
  // over (no program here: the start fails) and ends, and the connection is closed.
  SendFrame(fd, EncodeFrame(kFinishCommand, {'t', 'k', 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_EQ(page().ExitStatus(), kExitNotFound) << "the hand-over ran and found no program";
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

}  // namespace
}  // namespace freshen::testing
