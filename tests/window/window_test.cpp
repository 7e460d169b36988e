// The real client windows on GTK + WebKitGTK (run under a private Xvfb by
// run-under-xvfb): a real update from a loopback server, the page read back
// through script calls, clicks on its links, and packets over the real socket.
// Only message boxes and the desktop's link opener are recorded instead of shown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "tests/window/x_screen.h"
#include "ui/command_packet.h"
#include "ui/page_location.h"
#include "ui/page_protocol.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

using platform::BoxAnswer;
using platform::MessageBoxSpec;

// RunUntil waits, WaitForScript's rounds and the server-side hold loops all divide this into 50 ms
// or 10 ms steps, e.g. 20000 / 50 = 400 script rounds.
constexpr int kWaitMs = 20000;  // an upper bound for anything to happen, never a measure

// A loopback port that nothing listens on: one the system just gave out and took back.
int ClosedPort() {
  // Binding to port 0 makes the system pick a free loopback port, getsockname reads it back, and
  // the socket closes before anything listens on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network order; ntohs gives the number put into the URL.
  return ntohs(address.sin_port);
}

// A GtkPlatform that records message boxes and link opens instead of showing or launching them;
// the windows and the web view stay real.
class RecordingGtkPlatform : public platform::GtkPlatform {
 public:
  // Each box's text is kept in order. A box with only OK is answered OK and any other is answered
  // No, so a close question during an update keeps the client.
  BoxAnswer MessageBox(platform::Window*, const MessageBoxSpec& box) override {
    boxes.push_back(box.text);
    return box.buttons == platform::BoxButtons::kOk ? BoxAnswer::kOk : BoxAnswer::kNo;
  }
  std::vector<std::string> boxes;
  std::vector<std::string> opened;

 protected:
  // Every URI the page asks the desktop to open is recorded and reported as opened.
  Status OpenUriImpl(const std::string& uri) override {
    opened.push_back(uri);
    return Status::Ok();
  }
};

// Each test gets a fresh release tree and server, a recording platform, and a HostDialog made by
// Open. The destructor resets the host, then the members go in reverse order of declaration.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite; without a display no test can make windows, so all of them fail here
  // with the hint.
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::GtkPlatform::InitDisplay(nullptr, nullptr)) << "no display: run under run-under-xvfb";
  }

  // The runtime folder is made with mode 0700 inside the test tree and exported before any
  // HostDialog exists, so the packet socket is placed there. The default page is the bundled copy
  // in the build folder.
  WindowTest() {
    const std::string runtime = release.tree.Root() + "run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    release.settings.pageUrl = BundledPageUrl(std::string(FRESHEN_BUILD_DIR) + "/");
  }

  ~WindowTest() override {
    // The host goes first, while the platform it uses is still alive; the 50 ms pump after it lets
    // pending web-view callbacks run.
    host.reset();
    // Let the web view's last events run before the next test's windows come.
    platform->RunUntil([] { return false; }, 50);
  }

  // A page of the test's own that records every call it receives in `calls`.
  void UseRecordingPage(const std::string& body = {}) {
    // updateFinished records 'finished' only once, so a test sees a single entry even if the
    // client calls it again.
    release.tree.File("page/record.html",
                      "<!doctype html><meta charset=utf-8><script>window.calls=[];"
                      "function progress(p){calls.push('progress:'+p)}"
                      "function currentFile(f){calls.push('file:'+f)}"
                      "function updateFinished(){if(!calls.includes('finished'))calls.push('finished')}"
                      "</script><body>" +
                          body + "</body>");
    // Only the settings change here, so the page takes effect at the next Open.
    release.settings.pageUrl = "file://" + release.tree.Path("page/record.html");
  }

  void Open() {
    // The host reads the settings as they are at this moment, so page or settings changes must
    // come before Open.
    host = std::make_unique<HostDialog>(*platform, release.settings);
    ASSERT_TRUE(host->Create());
    host->window()->Show(platform::ShowCommand::kShow);
  }

  PageDialog& page() { return host->page(); }

  // The text of a script's result, once it arrives.
  std::string Evaluate(const std::string& script) {
    // The slot is shared with the callback, so an answer that arrives after the wait gave up still
    // writes to live storage. If nothing arrives within kWaitMs, the caller gets '<no result>'.
    auto result = std::make_shared<std::optional<std::string>>();
    page().window()->browser()->Evaluate(script, [result](std::string text) { *result = std::move(text); });
    platform->RunUntil([&] { return result->has_value(); }, kWaitMs);
    return result->value_or("<no result>");
  }

  // Waits until the page of the settings has loaded (the view's first document,
  // about:blank, is "complete" too).
  bool WaitForPage() {
    // The URL is compared too because about:blank reports complete before the real page loads. The
    // URL goes in as a JSON string literal, so quotes in it stay part of the text.
    return WaitForScript("String(document.readyState === 'complete' && location.href === " +
                             platform::JsonString(release.settings.pageUrl) + ")",
                         "true");
  }

  // A script giving "true" when the element `id` shows its whole text: on
  // screen, nothing cut off sideways or by an ellipsis, and what does not fit
  // in height can be scrolled to.
  static std::string ShownWhole(const std::string& id) {
    // The id is pasted inside single quotes, so it must not contain one. The element must be laid
    // out (nonzero height), have no sideways overflow and no ellipsis, and either fit in height or
    // scroll with overflow-y auto.
    return "(() => { const e = document.getElementById('" + id +
           "'); const s = getComputedStyle(e);"
           " return String(e.offsetHeight > 0 && e.scrollWidth <= e.clientWidth && s.textOverflow !== 'ellipsis' &&"
           " (e.scrollHeight <= e.clientHeight || s.overflowY === 'auto')); })()";
  }

  // Evaluates `script` until it gives `expected`.
  bool WaitForScript(const std::string& script, const std::string& expected) {
    // Up to 400 rounds, each an Evaluate followed by a 50 ms pump. Each Evaluate can itself wait
    // up to kWaitMs, so kWaitMs bounds a round, not the whole wait.
    for (int round = 0; round < kWaitMs / 50; ++round) {
      if (Evaluate(script) == expected) return true;
      // Once a quit is posted the client is ending and later scripts would go unanswered, so the
      // wait stops early with false.
      if (platform->QuitPosted()) return false;
      platform->RunUntil([] { return false; }, 50);
    }
    return false;
  }

  // The top-level window titled `title`, once it is on screen.
  std::optional<ScreenBox> WaitForTopLevel(const std::string& title) {
    std::optional<ScreenBox> frame;
    platform->RunUntil(
        [&] {
          // Polled on each pump; TopLevelFrame stays empty until a viewable window with that title
          // is on screen.
          frame = TopLevelFrame(title);
          return frame.has_value();
        },
        kWaitMs);
    return frame;
  }

  // A package served in pieces, `heldAt` of it quickly and then only once
  // `letGo` is set (or the test's time is up).
  void ServePackageSlowly(double heldAt, std::shared_ptr<std::atomic<bool>> letGo) {
    // Reads the package already published as release 1 and replaces its route with a streaming
    // one.
    const std::string package = release.tree.Read("server/files/" + PackageName(1));
    release.server.HandleWith(
        "/files/" + PackageName(1), [package, heldAt, letGo](const httplib::Request&, httplib::Response& response) {
          response.set_content_provider(
              package.size(), "application/zip",
              [package, heldAt, letGo](size_t offset, size_t length, httplib::DataSink& sink) {
                // hold is the offset where the stream stops, e.g. 0.45 of a 400 KB package is
                // about 180 KB. Pieces before it go out at once; the first piece at or past it
                // waits in 10 ms steps until letGo is set or kWaitMs passes.
                const size_t hold = static_cast<size_t>(static_cast<double>(package.size()) * heldAt);
                for (int i = 0; i < kWaitMs / 10 && offset >= hold && !letGo->load(); ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // At most 4 KB per call, with 30 ms between pieces, so the download lasts long
                // enough for progress, speed and time left to show.
                const size_t piece = std::min<size_t>(length, 4 * 1024);
                sink.write(package.data() + offset, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return true;
              });
        });
  }

  // Declared first so it outlives platform and host; its tree and loopback server back every path
  // and URL in the settings.
  ReleaseFixture release;
  // Replaced between rows in the fallback test, so host has to be reset before the platform it was
  // made with goes away.
  std::unique_ptr<RecordingGtkPlatform> platform = std::make_unique<RecordingGtkPlatform>();
  std::unique_ptr<HostDialog> host;
};

// A full run on the bundled page: publish, download and install, after which the page's close
// button quits with no question asked.
TEST_F(WindowTest, ClientShowsThePageFinishesAndEndsOnTheCloseCommand) {
  release.Publish({{"readme.txt", "hello"}, {"data/a.bin", Noise(64 * 1024)}});
  Open();
  // The bundled page marks its state in body's data-state, and 'finished' comes once the install
  // is done.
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
  // Only checks that the PNG is not tiny; its picture is not compared.
  EXPECT_GT(std::filesystem::file_size(artifacts + "/window.png"), 1000u);

  // The script ends in a string so Evaluate gets a result and returns once the click has run.
  Evaluate("document.getElementById('close').click(); 'clicked'");
  EXPECT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  // The update's worker is gone by the time the quit is posted.
  EXPECT_FALSE(page().run().hasWorker());
  EXPECT_TRUE(platform->boxes.empty()) << "closing after the update asks nothing";
}

// A close request arrives while the manifest is held back. The client asks, the recording platform
// answers No, and the window stays. Once the update is over, a second request closes it without
// asking.
TEST_F(WindowTest, WindowManagersCloseRequestAsksWhileTheUpdateRunsAndNotAfter) {
  release.Publish({{"readme.txt", "hi"}});
  // The manifest is held back until the first close request has been answered.
  auto held = std::make_shared<std::atomic<bool>>(true);
  // Releases the held handler even when an ASSERT leaves the test early, so the server thread does
  // not sit out the whole wait.
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> held;
    ~LetGo() { *held = false; }
  } letGo{held};
  const std::string manifest = release.tree.Read("server/manifest.txt");
  release.server.HandleWith("/manifest.txt", [held, manifest](const httplib::Request&, httplib::Response& response) {
    // Holds the response, in 10 ms steps for at most kWaitMs, while held is true.
    for (int i = 0; i < kWaitMs / 10 && held->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    response.set_content(manifest, "text/plain");
  });
  Open();
  ASSERT_TRUE(WaitForPage());

  // SendCloseRequest finds the host by its exact title among the root's children and sends it
  // WM_DELETE_WINDOW.
  ASSERT_TRUE(SendCloseRequest(kHostTitle));
  // The question is shown from the event loop, so the loop is pumped until a box has been
  // recorded.
  ASSERT_TRUE(platform->RunUntil([&] { return !platform->boxes.empty(); }, kWaitMs));
  EXPECT_EQ(platform->boxes, std::vector<std::string>{kSecondCloseText});
  EXPECT_FALSE(platform->QuitPosted()) << "No keeps the client";
  EXPECT_TRUE(host->window()->IsVisible());

  *held = false;
  // Letting the manifest go lets the run finish; only then is the second request sent.
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
  ASSERT_TRUE(SendCloseRequest(kHostTitle));
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  // Still a single box: the second request quits at once.
  EXPECT_EQ(platform->boxes.size(), 1u) << "once the update has ended nothing is asked";
}

// The package is held until the recording page has loaded, then streamed in 32 KB pieces 2 ms
// apart, so the page receives several progress calls.
TEST_F(WindowTest, PageReceivesProgressTheCurrentFileAndTheFinishedCall) {
  // The package waits until the page has loaded, so no call is sent before it can listen.
  auto pageReady = std::make_shared<std::atomic<bool>>(false);
  release.Publish({{"big.bin", Noise(600 * 1024)}, {"b.txt", "bee"}});
  const std::string package = release.tree.Read("server/files/" + PackageName(1));
  release.server.HandleWith(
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
  // 'finished' in calls means every earlier call has reached the page as well.
  ASSERT_TRUE(WaitForScript("String(calls.includes('finished'))", "true"));

  const std::string calls = Evaluate("calls.join('\\n')");
  std::vector<int> percents;
  std::vector<std::string> files;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 is a prefix test; 9 and 5 are the lengths of 'progress:' and 'file:'.
    if (line.rfind("progress:", 0) == 0) percents.push_back(std::stoi(line.substr(9)));
    if (line.rfind("file:", 0) == 0) files.push_back(line.substr(5));
  }
  ASSERT_GE(percents.size(), 2u) << calls;
  EXPECT_GE(percents.front(), 2) << calls;
  // Rising while the download runs; then the finished display repeats 100.
  for (size_t i = 1; i < percents.size(); ++i) {
    // Below 100 each value must be strictly above the one before, and from 100 on only 100 may
    // follow: 12, 40, 100, 100 passes, but 40, 40 fails.
    if (percents[i - 1] < 100) {
      EXPECT_GT(percents[i], percents[i - 1]) << calls;
    } else {
      EXPECT_EQ(percents[i], 100) << calls;
    }
  }
  EXPECT_EQ(percents.back(), 100) << calls;
  // Exactly two file calls, and the first one names the package being downloaded.
  ASSERT_EQ(files.size(), 2u) << calls;
  EXPECT_NE(files[0].find(PackageName(1)), std::string::npos) << calls;

  // Any text reaches the page intact and runs nothing.
  const std::string hostile = "a\"b'c</script>\\n\n\u2028);window.hacked=1;(\"";
  // Calls the page's file function directly through the host's script channel, with no update
  // involved.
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

// The start link carries arguments. The script in app writes its working folder and each argument
// in brackets, then renames the file, so the test only ever reads it whole.
TEST_F(WindowTest, StartLinkHandsOverToTheTargetWithTheUrlsArgumentsAndTheClientEnds) {
  release.Publish({{"readme.txt", "hi"}});
  release.tree.File("app/program",
                    "#!/bin/sh\npwd > started.tmp\nfor a in \"$@\"; do echo \"[$a]\" >> started.tmp; done\n"
                    "mv started.tmp started.txt\n");
  ::chmod(release.tree.Path("app/program").c_str(), 0755);
  // The args are split like a shell line: the quoted "two words" stays one argument, giving three
  // in all.
  UseRecordingPage("<a id=start href='#freshen:start?args=--mode \"two words\" last'>start</a>");
  Open();
  ASSERT_TRUE(WaitForScript("String(calls.includes('finished'))", "true"));

  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  EXPECT_FALSE(page().run().hasWorker());
  // The program runs after the client has quit, so its output is polled for up to kWaitMs.
  for (int i = 0; i < kWaitMs / 10 && !release.tree.Exists("app/started.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first line, from pwd, shows the program ran in the app folder.
  EXPECT_EQ(release.tree.Read("app/started.txt"), release.tree.Root() + "app\n[--mode]\n[two words]\n[last]\n");
}

// No program exists yet, so the first start fails while the worker and the window stay. Once the
// program is written, the same link starts it.
TEST_F(WindowTest, AFailedStartIsShownWholeOnTheBundledPageTheWindowStaysAndStartWorksAgain) {
  release.Publish({{"readme.txt", "hi"}});
  Open();
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "finished"));

  // No program in the installation: the start fails and the page says why.
  Evaluate("document.getElementById('start').click(); 'clicked'");
  ASSERT_TRUE(WaitForScript("String(document.getElementById('startError').textContent !== '')", "true"));
  const std::string shown = Evaluate("document.getElementById('startError').textContent");
  // The message names the full path of the program that could not start.
  EXPECT_NE(shown.find("cannot start " + release.tree.Path("app/program")), std::string::npos) << shown;
  EXPECT_EQ(Evaluate(ShownWhole("startError")), "true");
  EXPECT_FALSE(platform->QuitPosted());
  EXPECT_TRUE(page().run().hasWorker());
  EXPECT_TRUE(host->window()->IsVisible());

  // However long the reason, none of it is cut off.
  const std::string longReason = "cannot start " + std::string(40, 'x') + "/" + std::string(300, 'y') +
                                 "/program: " + "No such file or directory, and more words to wrap over several lines";
  // Calls the start-failed function directly with a reason far longer than a line; it has to wrap
  // rather than be clipped.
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
  // kExitCurrent: the update was current and the hand-over succeeded.
  EXPECT_EQ(page().ExitStatus(), kExitCurrent);
}

// HeldLock takes the installation's lock as another run would, so this run fails before it updates
// anything.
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
  // The page shows the run's outcome reason word for word.
  EXPECT_EQ(Evaluate("document.getElementById('reason').textContent"), reason);
  EXPECT_EQ(Evaluate(ShownWhole("reason")), "true");

  Evaluate("document.getElementById('start').click(); 'clicked'");
  // Starting while locked is refused with the reason prefixed, and the client stays.
  ASSERT_TRUE(
      WaitForScript("document.getElementById('startError').textContent", "the program was not started: " + reason));
  EXPECT_FALSE(platform->QuitPosted());
  Evaluate("document.getElementById('close').click(); 'clicked'");
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  // Closing after a locked run gives kExitLocked, the status 3 of the test's name.
  EXPECT_EQ(page().ExitStatus(), kExitLocked);
  EXPECT_FALSE(release.tree.Exists("app/started.txt"));
}

// Only web links go to the opener: the file URL is dropped, and the http and https ones are
// recorded in order.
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
  // The new-window requests never navigate the page itself.
  EXPECT_EQ(Evaluate("location.href"), release.settings.pageUrl) << "the page itself stays";
}

TEST_F(WindowTest, PacketsOverTheRealSocketHideShowAndFinishTheClient) {
  release.Publish({{"readme.txt", "hi"}});
  Open();
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
  platform::Window& window = *page().window();
  ASSERT_TRUE(window.IsVisible());
  // Connects to the host's packet socket, which lives under the XDG_RUNTIME_DIR set by the
  // fixture.
  const int fd = ConnectPacketSocket(page().packets().socketPath());
  ASSERT_GE(fd, 0) << page().packets().socketPath();

  // A show-hide frame whose first byte is 0 hides the window and one with 1 shows it; each hide
  // records the page-hidden box.
  SendFrame(fd, EncodeFrame(kShowHideCommand, {0, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return !window.IsVisible(); }, kWaitMs));
  EXPECT_EQ(platform->boxes, std::vector<std::string>{kPageHiddenText});

  SendFrame(fd, EncodeFrame(kShowHideCommand, {1, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return window.IsVisible(); }, kWaitMs));

  // A frame shorter than its length is refused; the valid hide behind it is the only one acted on.
  std::vector<uint8_t> wrongLength = EncodeFrame(kShowHideCommand, {0, 0});
  // Byte 4 is set to 4, so the frame declares more than the two payload bytes it carries. It must
  // be refused, and the valid frame sent after it must still be acted on.
  wrongLength[4] = 4;
  SendFrame(fd, wrongLength);
  SendFrame(fd, EncodeFrame(kShowHideCommand, {0, 0, 0, 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return !window.IsVisible(); }, kWaitMs));
  // Two boxes in all, one for each hide that was acted on.
  EXPECT_EQ(platform->boxes.size(), 2u);

  // Finish from this connection: it is the finish channel, so the client hands
  // over (no program here: the start fails) and ends, and the connection is closed.
  SendFrame(fd, EncodeFrame(kFinishCommand, {'t', 'k', 0}));
  ASSERT_TRUE(platform->RunUntil([&] { return platform->QuitPosted(); }, kWaitMs));
  // kExitNotFound: app holds no program, so the hand-over ran and failed.
  EXPECT_EQ(page().ExitStatus(), kExitNotFound) << "the hand-over ran and found no program";
  char byte = 0;
  // recv returning 0 is end of stream: the client has closed its side of the connection.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

// With the page rectangle {10, 20, 410, 300} the host has HostSize's size. It must appear centred
// within a pixel, and after a move the page keeps its place inside it.
TEST_F(WindowTest, TheHostShowsCentredOnTheScreenAndTheMoveRuleStillHoldsThePage) {
  release.Publish({{"readme.txt", "hi"}});
  release.settings.pageRect = {10, 20, 410, 300};
  Open();
  const std::optional<ScreenBox> frame = WaitForTopLevel(kHostTitle);
  ASSERT_TRUE(frame.has_value());
  const platform::Rect size = HostSize(release.settings.pageRect);
  const ScreenBox screen = ScreenSize();
  EXPECT_EQ(frame->width, size.width);
  EXPECT_EQ(frame->height, size.height);
  // Centred means (screen - host) / 2 in integer division; the one-pixel slack allows for rounding
  // the other way.
  EXPECT_NEAR(frame->x, (screen.width - size.width) / 2, 1) << "not pinned to the corner";
  EXPECT_NEAR(frame->y, (screen.height - size.height) / 2, 1);

  // Moved by hand (a drag, or here directly): the page stays at its rectangle inside.
  host->window()->Move({30, 40, size.width, size.height});
  // Waits until the X server reports the frame at 30, 40.
  ASSERT_TRUE(platform->RunUntil(
      [&] {
        const auto moved = TopLevelFrame(kHostTitle);
        return moved && moved->x == 30 && moved->y == 40;
      },
      kWaitMs));
  // The page frame is relative to the host: left 10 and top 20, with a width of 410 - 10 = 400 and
  // a height of 300 - 20 = 280.
  EXPECT_EQ(page().window()->Frame(), (platform::Rect{10, 20, 400, 280}));
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
}

TEST_F(WindowTest, TheWindowIsTitledByItsPage) {
  release.Publish({{"readme.txt", "hi"}});
  UseRecordingPage("<title>Acme</title>");
  Open();
  ASSERT_TRUE(WaitForTopLevel("Acme").has_value()) << "the page's own title";
  Evaluate("document.title = 'Acme 2'; 'renamed'");
  ASSERT_TRUE(WaitForTopLevel("Acme 2").has_value()) << "and it follows the page";
  Evaluate("document.title = ''; 'untitled'");
  // An empty document title falls back to kHostTitle.
  EXPECT_TRUE(WaitForTopLevel(kHostTitle).has_value()) << "no title: freshen's";
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
}

// Four kinds of page that fail to load are opened in turn. Each time the bundled page takes over,
// names the failed URL, shows the reason whole, keeps the host's title and carries the run to the
// finish.
TEST_F(WindowTest, APageThatCannotBeLoadedGivesWayToTheBundledPageWhichSaysWhy) {
  release.Publish({{"readme.txt", "hi"}});
  release.server.HandleWith("/missing.html", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("<title>Not here</title>nothing", "text/html");
  });
  struct Row {
    const char* name;
    std::string url;
    std::string reasonHas;
  };
  const std::vector<Row> rows = {
      {"no such file", "file://" + release.tree.Path("page/absent.html"), ""},
      {"an HTTP error", release.server.Url() + "missing.html", "HTTP 404"},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/page.html", ""},
      {"a port browsers refuse", "http://127.0.0.1:9/page.html", "refused"},
  };
  // The test program falls back on the copy beside it, as the client does.
  const std::string bundled = BundledPageUrl(std::string(FRESHEN_BUILD_DIR) + "/tests/");
  for (const Row& row : rows) {
    release.settings.pageUrl = row.url;
    Open();
    ASSERT_TRUE(WaitForScript("String(location.href === " + platform::JsonString(bundled) + " && " +
                                  "document.getElementById('pageNote').textContent !== '')",
                              "true"))
        << row.name;
    const std::string note = Evaluate("document.getElementById('pageNote').textContent");
    EXPECT_NE(note.find(row.url), std::string::npos) << row.name << ": " << note;
    EXPECT_NE(note.find(row.reasonHas), std::string::npos) << row.name << ": " << note;
    EXPECT_EQ(Evaluate(ShownWhole("pageNote")), "true") << row.name;
    EXPECT_TRUE(WaitForTopLevel(kHostTitle).has_value()) << row.name << ": never the failed page's title";
    ASSERT_TRUE(WaitForScript("document.body.dataset.state", "finished")) << row.name << ": the run goes on";
    // Each row gets a new host and a new platform, so one row's boxes and quit flag do not carry
    // into the next. The host is reset before the platform it used is replaced.
    host.reset();
    platform = std::make_unique<RecordingGtkPlatform>();
  }
}

// Release 7 is served slowly and held at 45 percent until letGo is set, so the bundled page can be
// read mid-download.
TEST_F(WindowTest, TheBundledPageShowsTheWholeUpdatesBytesSpeedTimeLeftAndRelease) {
  auto letGo = std::make_shared<std::atomic<bool>>(false);
  // Sets letGo on any exit, so a held piece on the server stops waiting.
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> flag;
    ~LetGo() { *flag = true; }
  } guard{letGo};
  release.Publish({{"big.bin", Noise(400 * 1024)}, {"readme.txt", "hi"}}, 1, ReleaseExtras().Sequence(7));
  ServePackageSlowly(0.45, letGo);
  Open();
  // The overall line ends in ' left' once a time-left estimate is shown.
  ASSERT_TRUE(WaitForScript("String(/ left$/.test(document.getElementById('overall').textContent))", "true"))
      << Evaluate("document.getElementById('overall').textContent");
  const std::string overall = Evaluate("document.getElementById('overall').textContent");
  EXPECT_NE(overall.find(" of 4"), std::string::npos) << overall;  // of the package's ~400 KB
  EXPECT_NE(overall.find("/s"), std::string::npos) << overall;
  EXPECT_EQ(Evaluate("document.getElementById('release').textContent"), "release 7");
  EXPECT_EQ(Evaluate("document.getElementById('status').textContent"), "Downloading release 7…");
  const int percent = std::stoi(Evaluate("document.getElementById('percent').textContent"));
  // Above 10 and below 100: the stream is held partway through the bytes.
  EXPECT_GT(percent, 10);
  EXPECT_LT(percent, 100);

  // The picture of the README: the bundled page mid-update.
  platform->RunUntil([] { return false; }, 500);
  const std::string artifacts = FRESHEN_BUILD_DIR "/artifacts";
  std::filesystem::create_directories(artifacts);
  const Status saved = host->window()->SaveSnapshot(artifacts + "/progress.png");
  EXPECT_TRUE(saved.ok()) << saved.cause();

  *letGo = true;
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "finished"));
  EXPECT_EQ(Evaluate("document.getElementById('percent').textContent"), "100");
}

// A settings blocker with a long path makes the run fail without contacting the server and show
// the reason, prefixed 'settings: ', in full.
TEST_F(WindowTest, AFailureReasonIsShownWholeOnTheBundledPage) {
  release.Publish({{"readme.txt", "hi"}});
  const std::string longPath = std::string(60, 'd') + "/" + std::string(200, 'e');
  release.settings.blocker = release.tree.Path("freshen.toml") +
                             ":3:14: the public_key setting is not a base64 "
                             "Ed25519 public key (" +
                             longPath + ")";
  Open();
  ASSERT_TRUE(WaitForScript("document.body.dataset.state", "failed"));
  EXPECT_EQ(Evaluate("document.getElementById('reason').textContent"), "settings: " + release.settings.blocker);
  EXPECT_EQ(Evaluate(ShownWhole("reason")), "true");
  EXPECT_EQ(Evaluate(ShownWhole("status")), "true");
  EXPECT_EQ(release.server.Requests().size(), 0u) << "the server is never asked";
}

// A page with three columns: the key colour, nothing (transparent), and red.
class KeyedWindowTest : public WindowTest {
 protected:
  // Fills the desktop behind the window; where the page is keyed or transparent, the screen must
  // read this colour.
  static constexpr uint32_t kDesktopColour = 0x00c040;
  // The card's red, as the page paints it with #ff0000.
  static constexpr uint32_t kCardColour = 0xff0000;
  // The colour expected in the host's margin, sampled 5 px inside the frame's right edge.
  static constexpr uint32_t kMarginColour = 0xeef2f8;

  // Three 160 px columns: #606060 at 0, nothing at 160 and red at 320. The test treats #606060 as
  // the key, so its pixels must show the desktop.
  void UseKeyedPage() {
    release.tree.File("page/keyed.html",
                      "<!doctype html><meta charset=utf-8><title>Keyed</title><style>"
                      "html,body{margin:0;height:100%;background:transparent}"
                      "div{position:absolute;top:0;bottom:0;width:160px}"
                      "#key{left:0;background:#606060}#gap{left:160px}#card{left:320px;background:#ff0000}"
                      "p{margin:12px;font:bold 15px sans-serif;color:#fff}#gap p{color:#000}"
                      "</style><div id=key><p>key colour #606060</p></div><div id=gap><p>transparent</p></div>"
                      "<div id=card><p>the page</p></div>");
    release.settings.pageUrl = "file://" + release.tree.Path("page/keyed.html");
  }
};

TEST_F(KeyedWindowTest, TransparentAndKeyColouredPixelsShowTheDesktopAndLetClicksThrough) {
  // With FRESHEN_EXPECT_COMPOSITOR set the test waits for a compositor to run; without it the wait
  // is 0 ms and none may be running.
  const bool compositor = std::getenv("FRESHEN_EXPECT_COMPOSITOR") != nullptr;
  ASSERT_EQ(platform->RunUntil([] { return CompositorRunning(); }, compositor ? kWaitMs : 0), compositor);
  Desktop desktop(kDesktopColour);
  release.Publish({{"readme.txt", "hi"}});
  UseKeyedPage();
  Open();
  ASSERT_TRUE(WaitForPage());
  const std::optional<ScreenBox> frame = WaitForTopLevel("Keyed");
  ASSERT_TRUE(frame.has_value());
  // A 32-bit visual is expected exactly when a compositor runs.
  EXPECT_EQ(frame->depth == 32, compositor) << "an RGBA visual only where a compositor blends it";

  const PageRect& rect = release.settings.pageRect;
  // Samples a row 100 px below the page's top, which crosses all three columns.
  const int top = frame->y + rect.top + 100;
  // Maps a page x to the screen: at(80) is the frame's x plus the page's left plus 80, the middle
  // of the key column.
  const auto at = [&](int pageX) { return frame->x + rect.left + pageX; };
  struct Spot {
    const char* name;
    int x;
    uint32_t colour;
    const char* takesClicks;
  };
  // takesClicks is the title of the window the pointer would hit there: the desktop's where the
  // page lets clicks through, and the host's elsewhere.
  const std::vector<Spot> spots = {
      {"key colour", at(80), kDesktopColour, Desktop::kTitle},
      {"transparent", at(240), kDesktopColour, Desktop::kTitle},
      {"page content", at(400), kCardColour, "Keyed"},
      {"host margin", frame->x + frame->width - 5, kMarginColour, "Keyed"},
  };
  // The shape follows the page's paint.
  ASSERT_TRUE(platform->RunUntil(
      [&] { return ScreenPixel(spots[0].x, top) == kDesktopColour && ScreenPixel(spots[2].x, top) == kCardColour; },
      kWaitMs))
      << std::hex << ScreenPixel(spots[0].x, top) << " " << ScreenPixel(spots[2].x, top);
  for (const Spot& spot : spots) {
    EXPECT_EQ(ScreenPixel(spot.x, top), spot.colour) << spot.name << std::hex << ": " << ScreenPixel(spot.x, top);
    EXPECT_EQ(TitleUnderPointer(spot.x, top), spot.takesClicks) << spot.name;
  }

  // The keyed page as it shows on the desktop.
  const std::string artifacts = FRESHEN_BUILD_DIR "/artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(SaveScreen({frame->x - 20, frame->y - 20, frame->width + 40, frame->height + 40, 0},
                         artifacts + (compositor ? "/keyed-composited.png" : "/keyed.png")));

  // A page that stops using the key is opaque again, and takes the clicks.
  Evaluate("document.getElementById('key').style.background = '#0000ff'; 'repainted'");
  // Blue is not the key, so that column must now show blue and take the pointer.
  ASSERT_TRUE(platform->RunUntil([&] { return ScreenPixel(spots[0].x, top) == 0x0000ff; }, kWaitMs));
  EXPECT_EQ(TitleUnderPointer(spots[0].x, top), "Keyed");
  ASSERT_TRUE(platform->RunUntil([&] { return host->IsUpdateFinished(); }, kWaitMs));
}

}  // namespace
}  // namespace freshen::testing
