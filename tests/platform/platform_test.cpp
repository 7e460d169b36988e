// The portable part of the platform layer: script calls, links the desktop may
// open, starting processes, the worker thread services.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/worker_thread.h"
#include "services/downloader.h"
#include "tests/support/descriptors.h"
#include "services/string_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen::testing {
namespace {


// One case of the JSON escaping table: a label for failure messages, the input, and the exact
// literal expected.
struct JsonRow {
  const char* name;
  std::string text;
  std::string expected;
};

// The expected literals show every invalid UTF-8 byte becoming its own U+FFFD. For example,
// "\xed\xa0\x80", an encoded surrogate, gives three replacements, and the cut-off "\xe6\x97" gives
// two. Valid multi-byte characters pass through unchanged, except U+2028 and U+2029, which are
// escaped.
TEST(PlatformTest, StringsBecomeSafeScriptLiterals) {
  const std::vector<JsonRow> rows = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"closing the call", "\");alert(1);(\"", "\"\\\");alert(1);(\\\"\""},
      {"newlines and tabs", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control characters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"markup", "</script><b>", "\"\\u003c/script\\u003e\\u003cb\\u003e\""},
      {"line separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"other UTF-8 kept", "Größe 日本 🙂", "\"Größe 日本 🙂\""},
      {"invalid UTF-8 replaced", "a\xff\xc3(b\xed\xa0\x80", "\"a\\ufffd\\ufffd(b\\ufffd\\ufffd\\ufffd\""},
      {"truncated sequence", "ab\xe6\x97", "\"ab\\ufffd\\ufffd\""},
      {"overlong encoding", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  // The row label is streamed into the failure message so a failing case can be identified.
  for (const JsonRow& row : rows) EXPECT_EQ(platform::JsonString(row.text), row.expected) << row.name;
}

// Each argument arrives as an escaped string literal, and the call runs only if the page defines
// the function. A missing function is skipped quietly instead of throwing.
TEST(PlatformTest, FunctionCallsRunOnlyWhenThePageDefinesTheFunction) {
  EXPECT_EQ(platform::BuildFunctionCall("progress", {"42"}),
            "(function(){var f=window[\"progress\"];if(typeof f===\"function\")f(\"42\");})();");
  EXPECT_EQ(platform::BuildFunctionCall("updateFinished", {}),
            "(function(){var f=window[\"updateFinished\"];if(typeof f===\"function\")f();})();");
  EXPECT_EQ(platform::BuildFunctionCall("f", {"a", "b\""}),
            "(function(){var f=window[\"f\"];if(typeof f===\"function\")f(\"a\",\"b\\\"\");})();");
}

struct UriRow {
  std::string uri;
  bool openable;
};

// Only http and https with something after "//", and mailto with an address, are openable. The
// scheme is matched regardless of case, and every other scheme, a bare host or an empty string is
// refused.
TEST(PlatformTest, OnlyWebAndMailLinksMayGoToTheDesktop) {
  const std::vector<UriRow> rows = {
      {"http://example.com/", true},
      {"https://example.com/a?b#c", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:a@example.com", true},
      {"mailto:", false},
      {"http://", false},
      {"http:/example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"x-scheme-handler://a", false},
      {"example.com", false},
      {"", false},
      {"https", false},
  };
  for (const UriRow& row : rows) EXPECT_EQ(platform::IsOpenableUri(row.uri), row.openable) << row.uri;
}

TEST(PlatformTest, SpawnedProgramsGetTheirWordsAndDirectoryWithoutAShell) {
  TempTree tree;
  tree.File("bin/echo-args",
            "#!/bin/sh\npwd > out.txt\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> out.txt; done\n");
  ::chmod(tree.Path("bin/echo-args").c_str(), 0755);
  tree.Folder("work");
  // Words such as "$(id)" and ";ls" come back verbatim in out.txt, which is possible only if no
  // shell parsed the arguments. pwd records the working folder the program was given.
  const auto spawned =
      platform::SpawnProcess(tree.Path("bin/echo-args"), {"two words", "$(id)", ";ls"}, tree.Path("work"));
  ASSERT_TRUE(spawned) << spawned.cause();
  const int pid = *spawned;
  EXPECT_GT(pid, 0);
  int status = 0;
  // Reaping the child first guarantees out.txt is complete before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(tree.Read("work/out.txt"), tree.Path("work") + "\n[two words]\n[$(id)]\n[;ls]\n");
}

// Failures are reported by SpawnProcess itself: a missing program, whose cause names the path, a
// file without the execute bit, and a working folder that does not exist.
TEST(PlatformTest, ProgramsThatCannotStartFailWithTheirCause) {
  TempTree tree;
  tree.File("not-executable", "#!/bin/sh\n");
  const Status missing = platform::SpawnProcess(tree.Path("missing"), {}, tree.Root()).status();
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.cause().find("missing"), std::string::npos);
  EXPECT_FALSE(platform::SpawnProcess(tree.Path("not-executable"), {}, tree.Root()).ok());
  EXPECT_FALSE(platform::SpawnProcess("/bin/true", {}, tree.Path("no-such-folder")).ok());
}

// What a started program finds of its start. Two probes, each the first program
// of its process: "cp" copies its own /proc status (blocked and ignored signals,
// as given: a shell would clear its mask first), and /bin/sh lists the
// descriptors it was given and its working folder. "ls" adds its own descriptor
// for the folder it lists: the lowest free, 3 when only 0, 1 and 2 came along.
constexpr char kListDescriptors[] = "exec > \"$1\"; ls /proc/self/fd; pwd -P";
constexpr char kOnlyStandardStreams[] = "0 1 2 3";

struct Probe {
  std::string program;
  std::vector<std::string> args;
};

// The sh probe passes "sh" as $0, so the output path is $1, which kListDescriptors redirects into.
std::vector<Probe> Probes(const TempTree& tree) {
  return {{"/bin/cp", {"/proc/self/status", tree.Path("status.txt")}},
          {"/bin/sh", {"-c", kListDescriptors, "sh", tree.Path("descriptors.txt")}}};
}

struct ChildStart {
  std::string descriptors;  // "0 1 2 3"
  std::string blocked;      // hex masks as /proc shows them
  std::string ignored;
  std::string folder;
};

// For example, a listing of "0", "1", "2", "3" and then "/tmp/x/installation" gives descriptors "0
// 1 2 3" and that folder. Lines starting with '/' can only come from pwd -P.
ChildStart ReadProbes(const TempTree& tree) {
  ChildStart start;
  std::istringstream status(tree.Read("status.txt"));
  for (std::string line; std::getline(status, line);) {
    // Seven is the length of "SigBlk:" and of "SigIgn:"; the whitespace after the tag is skipped.
    if (line.rfind("SigBlk:", 0) == 0) start.blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) start.ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  std::istringstream listing(tree.Read("descriptors.txt"));
  for (std::string line; std::getline(listing, line);) {
    if (!line.empty() && line.front() == '/') {
      start.folder = line;
    } else if (!line.empty()) {
      start.descriptors += (start.descriptors.empty() ? "" : " ") + line;
    }
  }
  return start;
}

// Sixteen hex digits, one bit for each of 64 signals, as /proc prints the masks.
constexpr char kNoSignals[] = "0000000000000000";

// glibc's posix_spawn (2.36) leaves its two reserved signals, 32 and 33, ignored
// in every child, and refuses to reset them; nothing else may remain.
std::string WithoutGlibcReservedSignals(const std::string& mask) {
  // A mask of any other length is returned unchanged, so the comparison fails and shows it.
  if (mask.size() != 16) return mask;
  // Bit n-1 stands for signal n, so bits 31 and 32 are signals 32 and 33. For example,
  // "0000000180000000" becomes "0000000000000000".
  const unsigned long long bits = std::stoull(mask, nullptr, 16) & ~((1ULL << 31) | (1ULL << 32));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", bits);
  return text;
}

// Holds what a careless client would pass on: a descriptor opened without
// close-on-exec, a blocked signal and an ignored one; all put back afterwards.
class CarelessClient {
 public:
  // /dev/null is opened without O_CLOEXEC, so it would reach any exec'd program that does not
  // close it.
  CarelessClient() : descriptor_(::open("/dev/null", O_RDONLY)) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &usr2_);
  }
  // Restoring the descriptor, mask and disposition keeps later tests in this process unaffected.
  ~CarelessClient() {
    ::close(descriptor_);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGUSR2, &usr2_, nullptr);
  }
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
  sigset_t mask_;
  struct sigaction usr2_;
};

// Runs `body` in a forked child and gives its exit status and what it wrote to
// the pipe whose write end it is handed.
std::pair<int, std::string> InChild(const std::function<void(int)>& body) {
  int pipe[2];
  // O_CLOEXEC keeps the pipe's write end out of any program the child execs. It therefore never
  // shows in a probe's descriptor listing, and the parent's read sees end of file once that
  // program exits.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {-1, "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    body(pipe[1]);
    ::_exit(99);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// This resolves symlinks so the result can be compared with the output of `pwd -P`.
std::string Physical(const std::string& folder) { return std::filesystem::canonical(folder).string(); }

TEST(ProgramStart, ASpawnedProgramGetsNoDescriptorBlockedOrIgnoredSignalOfTheClient) {
  TempTree tree;
  tree.Folder("installation");
  CarelessClient careless;
  // The precondition ensures the test would really catch an inherited descriptor.
  ASSERT_FALSE(IsCloseOnExec(careless.descriptor()));
  for (const Probe& probe : Probes(tree)) {
    const auto spawned = platform::SpawnProcess(probe.program, probe.args, tree.Path("installation"));
    ASSERT_TRUE(spawned) << spawned.cause();
    const int pid = *spawned;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  const ChildStart start = ReadProbes(tree);
  EXPECT_EQ(start.descriptors, kOnlyStandardStreams);
  EXPECT_EQ(start.blocked, kNoSignals);
  EXPECT_EQ(WithoutGlibcReservedSignals(start.ignored), kNoSignals) << start.ignored;
  EXPECT_EQ(start.folder, Physical(tree.Path("installation")));
}

TEST(ProgramStart, AProgramThatReplacesTheClientStartsJustAsClean) {
  TempTree tree;
  tree.Folder("installation");
  CarelessClient careless;
  for (const Probe& probe : Probes(tree)) {
    const auto [exitCode, message] = InChild(
        [&](int) { ::_exit(platform::ExecProgram(probe.program, probe.args, tree.Path("installation")).exitCode); });
    ASSERT_EQ(exitCode, 0) << probe.program;
  }
  const ChildStart start = ReadProbes(tree);
  EXPECT_EQ(start.descriptors, kOnlyStandardStreams);
  EXPECT_EQ(start.blocked, kNoSignals);
  // The C library's own two signals keep what the test's parent gave them: no
  // program can set them, so none can reset them before an exec either.
  EXPECT_EQ(WithoutGlibcReservedSignals(start.ignored), kNoSignals) << start.ignored;
  EXPECT_EQ(start.folder, Physical(tree.Path("installation")));
}

// The exec'd program replaces the forked child, so the child's exit status is the program's 42.
TEST(ProgramStart, TheProgramsExitStatusIsTheClients) {
  TempTree tree;
  const auto [exitCode, message] = InChild([&](int) {
    ::_exit(platform::ExecProgram("/bin/sh", {"-c", "exit 42"}, tree.Root()).exitCode);
  });
  EXPECT_EQ(exitCode, 42) << message;
}

TEST(ProgramStart, OutputTheClientBufferedIsWrittenBeforeTheProgramReplacesIt) {
  TempTree tree;
  const auto [exitCode, message] = InChild([&](int) {
    std::FILE* report = std::fopen(tree.Path("report.txt").c_str(), "w");
    // With full 64 KiB buffering the line stays in stdio's buffer, and _exit would not flush it.
    // The expected content therefore holds only if ExecProgram writes out buffered output before
    // the exec.
    std::setvbuf(report, nullptr, _IOFBF, 1 << 16);
    std::fputs("the update went well\n", report);
    ::_exit(platform::ExecProgram("/bin/true", {}, tree.Root()).exitCode);
  });
  EXPECT_EQ(exitCode, 0) << message;
  EXPECT_EQ(tree.Read("report.txt"), "the update went well\n");
}

// The expected codes follow the shell convention: 127 for a missing program and 126 for one found
// but not runnable. Each cause must name the program and the reason.
TEST(ProgramStart, ProgramsThatCannotReplaceTheClientExitAsAShellWould) {
  TempTree tree;
  tree.File("plain-file", "#!/bin/sh\n");
  tree.File("no-interpreter", "#!/nonexistent/interpreter\n");
  ::chmod(tree.Path("no-interpreter").c_str(), 0755);
  tree.Folder("a-folder");
  struct Row {
    const char* name;
    std::string program;
    std::string folder;
    int exitCode;
    std::string causeHas;
  };
  const std::vector<Row> rows = {
      {"missing", tree.Path("missing"), tree.Root(), 127, "No such file"},
      {"not executable", tree.Path("plain-file"), tree.Root(), 126, "Permission denied"},
      {"a folder", tree.Path("a-folder"), tree.Root(), 126, "Permission denied"},
      {"interpreter missing", tree.Path("no-interpreter"), tree.Root(), 126, "interpreter"},
      {"working folder missing", "/bin/true", tree.Path("nowhere"), 126, "cannot enter"},
  };
  for (const Row& row : rows) {
    const auto [exitCode, cause] = InChild([&](int out) {
      const platform::ExecFailure failure = platform::ExecProgram(row.program, {}, row.folder);
      // The cause goes through the pipe for the parent to check; the cast discards write's result.
      static_cast<void>(::write(out, failure.cause.data(), failure.cause.size()));
      ::_exit(failure.exitCode);
    });
    EXPECT_EQ(exitCode, row.exitCode) << row.name << ": " << cause;
    EXPECT_NE(cause.find(row.causeHas), std::string::npos) << row.name << ": " << cause;
    EXPECT_NE(cause.find(row.program), std::string::npos) << row.name << ": " << cause;
  }
}

// This runs in the test process itself, without a fork, because a failed exec returns. It checks
// that the working folder, the blocked SIGUSR1, the ignored SIGUSR2 and the open descriptor are
// all as before.
TEST(ProgramStart, AFailedExecLeavesTheClientAsItWas) {
  TempTree tree;
  tree.Folder("installation");
  CarelessClient careless;
  const std::string folder = std::filesystem::current_path().string();
  const platform::ExecFailure failure = platform::ExecProgram(tree.Path("missing"), {}, tree.Path("installation"));
  EXPECT_EQ(failure.exitCode, 127);
  EXPECT_EQ(std::filesystem::current_path().string(), folder);
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_TRUE(sigismember(&blocked, SIGUSR1));
  struct sigaction usr2 {};
  ::sigaction(SIGUSR2, nullptr, &usr2);
  EXPECT_EQ(usr2.sa_handler, SIG_IGN);
  // F_GETFD returns -1 only for a descriptor that is not open.
  EXPECT_GE(::fcntl(careless.descriptor(), F_GETFD), 0) << "still open";
}

TEST(ProgramStart, ADownloadersKeptConnectionIsNotInherited) {
  TestServer server;
  server.Respond("/f", "body");
  Downloader downloader;
  StringSink sink;
  // Two downloads through one Downloader, so any connection it keeps open exists while the probe
  // is spawned.
  ASSERT_TRUE(downloader.Download(server.Url() + "f", sink));
  ASSERT_TRUE(downloader.Download(server.Url() + "f", sink));
  TempTree tree;
  // The last probe is the sh descriptor listing.
  const Probe listing = Probes(tree).back();
  const auto spawned = platform::SpawnProcess(listing.program, listing.args, tree.Root());
  ASSERT_TRUE(spawned) << spawned.cause();
  const int pid = *spawned;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ReadProbes(tree).descriptors, kOnlyStandardStreams);
}

// The worker does not run until Resume. A worker that was never resumed, or has already ended,
// satisfies Wait, even with a zero timeout. StopWorker returns null for an ended worker and for
// null itself.
TEST(WorkerThreadTest, StartsSuspendedAndCanBeWaitedOnAfterItEnded) {
  std::atomic<int> runs{0};
  auto worker = platform::StartWorker([&] { ++runs; }, {});
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(worker->Wait(std::chrono::milliseconds(0))) << "never resumed counts as ended";
  worker->Resume();
  EXPECT_TRUE(worker->Wait());
  EXPECT_TRUE(worker->Wait()) << "again, after it ended";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(platform::StopWorker(std::move(worker), std::chrono::milliseconds(100)), nullptr);
  EXPECT_EQ(platform::StopWorker(nullptr, std::chrono::milliseconds(100)), nullptr);
}

TEST(WorkerThreadTest, StopAsksTheBodyToEndAndHandsBackOneThatDoesNot) {
  std::atomic<bool> stop{false};
  // The second argument is the stop request; StopWorker calls it, then waits up to the timeout for
  // the body to return.
  auto stoppable = platform::StartWorker(
      [&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] { stop = true; });
  stoppable->Resume();
  EXPECT_EQ(platform::StopWorker(std::move(stoppable), std::chrono::seconds(10)), nullptr);

  std::atomic<bool> release{false};
  // With no stop request and a body still looping after 1 ms, StopWorker hands the worker back
  // instead of discarding it.
  auto stubborn = platform::StartWorker(
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      {});
  stubborn->Resume();
  auto handedBack = platform::StopWorker(std::move(stubborn), std::chrono::milliseconds(1));
  ASSERT_NE(handedBack, nullptr);
  // Releasing the body first lets the join in the destructor finish.
  release = true;
  handedBack.reset();  // joins
}

}  // namespace
}  // namespace freshen::testing
